# Static x86-64 Linux build against Debian's musl (musl-dev), with the
# system's g++.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(gnu_triplet x86_64-linux-gnu)
set(musl_triplet x86_64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
