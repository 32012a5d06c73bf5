# A fully static, position-independent build against Debian's musl, for any
# Linux of the processor: no loader, no C library of the system's. The
# platform is the line of packaging/platforms that SORDVANE_PLATFORM names
# (each preset sets it): its musl folders, and its GNU triplet for the GCC
# that compiles.
#
# GCC on Debian is configured for glibc, and musl-gcc wraps only its C
# driver, so the C++ compile is put together here: libstdc++'s headers, then
# musl's C headers in place of glibc's, then GCC's own. The link names every
# start file and library by its full path, so that no glibc file can slip in
# through the linker's search path: musl's rcrt1.o (which relocates the
# static-pie binary itself before main), GCC's crtbeginS.o and crtendS.o,
# libstdc++ and libgcc (the tool takes only steady_clock from the former, a
# clock_gettime call; the tests, built without -fno-exceptions, also take
# libgcc_eh's unwinder), and musl's libc.a.
include(${CMAKE_CURRENT_LIST_DIR}/platforms.cmake)
# try_compile's projects read this file again, and need the platform too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SORDVANE_PLATFORM)
sordvane_platform(${SORDVANE_PLATFORM})
set(CMAKE_SYSTEM_PROCESSOR ${sordvane_platform_processor})
set(gnu_triplet ${sordvane_platform_triplet})
set(musl_triplet ${sordvane_platform_musl})
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${gnu_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${gnu_triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/lib/${musl_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(musl_lib /usr/lib/${musl_triplet})
# For the tests, which link more of libstdc++ than the tool does.
set(sordvane_libc musl)
set(musl_include /usr/include/${musl_triplet})
if(NOT EXISTS ${musl_lib}/rcrt1.o OR NOT EXISTS ${musl_include}/stdio.h)
    message(FATAL_ERROR "musl for ${musl_triplet} is not installed (Debian's musl-dev"
            " of that architecture): ${musl_lib}/rcrt1.o or ${musl_include}/stdio.h is missing")
endif()

# gcc_file(VAR NAME): the file GCC itself would use, by full path.
function(gcc_file var name)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${name}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed OR NOT IS_ABSOLUTE "${path}")
        message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${name} is")
    endif()
    set(${var} ${path} PARENT_SCOPE)
endfunction()
gcc_file(gcc_crtbegin crtbeginS.o)
gcc_file(gcc_crtend crtendS.o)
gcc_file(gcc_libstdcxx libstdc++.a)
gcc_file(gcc_libgcc libgcc.a)
gcc_file(gcc_libgcc_eh libgcc_eh.a)
gcc_file(gcc_include include)
# libstdc++'s headers, as the compiler lists them for C++ (the generic ones
# and the target's own), without what comes after them: glibc's headers.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v /dev/null
                OUTPUT_QUIET ERROR_VARIABLE search RESULT_VARIABLE failed)
string(REGEX MATCH "#include <...> search starts here:\n(.*)\nEnd of search list" search "${search}")
string(REGEX MATCHALL "[^ \n]*/c\\+\\+/[^ \n]*" cxx_include "${CMAKE_MATCH_1}")
if(failed OR NOT cxx_include)
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} names no libstdc++ headers")
endif()
list(TRANSFORM cxx_include PREPEND "-isystem ")
list(JOIN cxx_include " " cxx_include)

set(CMAKE_C_FLAGS_INIT "-nostdinc -isystem ${musl_include} -isystem ${gcc_include}")
set(CMAKE_CXX_FLAGS_INIT "-nostdinc ${cxx_include} -isystem ${musl_include} -isystem ${gcc_include} -include \"${CMAKE_CURRENT_LIST_DIR}/musl_cxx.h\"")
# What gcc -static-pie hands the linker, given to it directly: gcc turns
# -static-pie into a link with a loader when CMake's -pie (for a
# position-independent executable) comes with it, and drops -pie from a
# link with -static. So: a static, position-independent link with no loader,
# and no relocation in the code, which stays read-only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostdlib -Wl,-static,-pie,--no-dynamic-linker,-z,text")
foreach(language C CXX)
    set(CMAKE_${language}_LINK_EXECUTABLE
        "<CMAKE_${language}_COMPILER> <FLAGS> <CMAKE_${language}_LINK_FLAGS> <LINK_FLAGS> ${musl_lib}/rcrt1.o ${musl_lib}/crti.o ${gcc_crtbegin} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${gcc_libstdcxx} ${gcc_libgcc} ${gcc_libgcc_eh} ${musl_lib}/libc.a ${gcc_libgcc} ${gcc_crtend} ${musl_lib}/crtn.o")
endforeach()
