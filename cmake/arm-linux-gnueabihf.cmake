# Debian's cross g++ for arm-linux-gnueabihf (cmake/cross.cmake).
set(FLAGSEAL_CROSS_TRIPLET arm-linux-gnueabihf)
set(FLAGSEAL_CROSS_MULTIARCH arm-linux-gnueabihf)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(FLAGSEAL_QEMU_NAME arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
