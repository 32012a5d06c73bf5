/* Included ahead of every C++ file of a musl build (cmake/musl.cmake).
 * Debian's libstdc++ headers are configured for glibc. The tool itself uses
 * little of them; the tests' GoogleTest uses streams and threads, whose
 * headers ask glibc questions that musl answers otherwise. */

/* os_defines.h asks glibc's version through __GLIBC_PREREQ, which musl does
 * not define: no glibc version is there, so every such question is no. */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif

/* c++config.h promises glibc 2.30's waits on a chosen clock, which musl 1.2.3
 * lacks; without them libstdc++ waits on the clock that musl's own calls
 * take. */
#include <bits/c++config.h>
#undef _GLIBCXX_USE_PTHREAD_COND_CLOCKWAIT
#undef _GLIBCXX_USE_PTHREAD_MUTEX_CLOCKLOCK
#undef _GLIBCXX_USE_PTHREAD_RWLOCK_CLOCKLOCK

/* The "gnu" locale model names glibc's locale type and its character class
 * bits. musl keeps glibc's table of those bits for glibc's binaries
 * (__ctype_b_loc), laid out as glibc's ctype.h lays it out on each byte
 * order, and every __*_l function that libstdc++.a calls. */
#include <endian.h>
#include <locale.h>
typedef locale_t __locale_t;
#if __BYTE_ORDER == __BIG_ENDIAN
#define _ISbit(bit) (1 << (bit))
#else
#define _ISbit(bit) ((bit) < 8 ? ((1 << (bit)) << 8) : ((1 << (bit)) >> 8))
#endif
enum {
    _ISupper = _ISbit(0), _ISlower = _ISbit(1), _ISalpha = _ISbit(2), _ISdigit = _ISbit(3),
    _ISxdigit = _ISbit(4), _ISspace = _ISbit(5), _ISprint = _ISbit(6), _ISgraph = _ISbit(7),
    _ISblank = _ISbit(8), _IScntrl = _ISbit(9), _ISpunct = _ISbit(10), _ISalnum = _ISbit(11)
};
