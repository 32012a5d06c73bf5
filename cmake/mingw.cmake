# Cross-compiles for Windows with Debian's mingw-w64. The including toolchain
# file sets mingw_triplet.
#
# The posix thread model is chosen on purpose: with the win32 model, this
# libstdc++ builds steady_clock on the wall clock (GetSystemTimeAsFileTime),
# which jumps and ticks in 15.6 ms steps. The posix model reads
# QueryPerformanceCounter; static linking keeps its runtime inside the exe.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_C_COMPILER ${mingw_triplet}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_triplet}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_triplet}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
