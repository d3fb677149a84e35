# Debian's cross g++ for aarch64-linux-gnu (cmake/cross.cmake).
set(FLAGSEAL_CROSS_TRIPLET aarch64-linux-gnu)
set(FLAGSEAL_CROSS_MULTIARCH aarch64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(FLAGSEAL_QEMU_NAME aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
