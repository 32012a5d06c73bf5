/* Included ahead of every C++ file of a musl build (cmake/musl.cmake).
 * Debian's libstdc++ headers are configured for glibc, and their
 * os_defines.h asks glibc's version through __GLIBC_PREREQ, which musl does
 * not define: no glibc version is there, so every such question is no. */
#ifndef __GLIBC_PREREQ
#define __GLIBC_PREREQ(major, minor) 0
#endif
