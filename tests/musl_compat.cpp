// Debian's libstdc++ and libgcc are built for glibc, and the parts of them
// that the tests use (not the tool) ask glibc for two things that musl
// lacks.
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
}
