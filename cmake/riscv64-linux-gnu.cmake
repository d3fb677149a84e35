# Debian's cross g++ for riscv64-linux-gnu (cmake/cross.cmake).
set(FLAGSEAL_CROSS_TRIPLET riscv64-linux-gnu)
set(FLAGSEAL_CROSS_MULTIARCH riscv64-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(FLAGSEAL_QEMU_NAME riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
