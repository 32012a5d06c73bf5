// Debian's libstdc++ and libgcc are built for glibc, and the parts of them
// that the tests use (not the tool) ask glibc for what musl lacks.
#include <cstdio>
#include <cstdlib>

extern "C" {
// Whether only one thread runs, so that atomic operations can be left out.
// Zero: other threads may run, and every operation stays atomic, as the
// probe tests' own threads need.
char __libc_single_threaded = 0;

// glibc 2.35's lookup of the unwind tables around an address. Found nowhere
// (-1), the unwinder walks the program headers with dl_iterate_phdr, which
// musl has, as it does on an older glibc.
int _dl_find_object(void*, void*)
{
    return -1;
}

// ppc64el's libstdc++ formats and reads IEEE 128-bit long doubles through
// glibc's own functions for them; musl's long double is 64 bits and has
// none. GoogleTest's streams link them but no test passes such a value, so
// a call is a fault of the tests: it stops them rather than print a wrong
// number. Neither returns, so neither declares glibc's parameters.
[[noreturn]] static void no_ieee128(const char* name)
{
    std::fprintf(stderr, "%s: musl has no IEEE 128-bit long double\n", name);
    std::abort();
}

[[noreturn]] void __vsnprintfieee128()
{
    no_ieee128("__vsnprintfieee128");
}

[[noreturn]] void __strtoieee128_l()
{
    no_ieee128("__strtoieee128_l");
}
}
