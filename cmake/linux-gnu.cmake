# Cross-compiles against glibc for the platform of packaging/platforms that
# SORDVANE_PLATFORM names (each preset sets it), with Debian's cross
# compiler. The tests run the binaries through the emulator that
# binfmt_misc starts for them, so no emulator is named here:
# CMAKE_CROSSCOMPILING_EMULATOR would also be put in front of the Python
# interpreter that some tests use.
include(${CMAKE_CURRENT_LIST_DIR}/platforms.cmake)
# try_compile's projects read this file again, and need the platform too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SORDVANE_PLATFORM)
sordvane_platform(${SORDVANE_PLATFORM})
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${sordvane_platform_processor})
set(CMAKE_C_COMPILER ${sordvane_platform_triplet}-gcc)
set(CMAKE_CXX_COMPILER ${sordvane_platform_triplet}-g++)
set(CMAKE_FIND_ROOT_PATH /usr/${sordvane_platform_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
