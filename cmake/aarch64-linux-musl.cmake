# Static 64-bit ARM Linux build against Debian's musl for arm64
# (musl-dev:arm64), with Debian's cross compiler (g++-aarch64-linux-gnu).
# The tests run it through qemu-aarch64 registered with binfmt_misc.
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(gnu_triplet aarch64-linux-gnu)
set(musl_triplet aarch64-linux-musl)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
