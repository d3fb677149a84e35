# Debian's cross g++ for arm-linux-gnueabi, Debian's armel (cmake/cross.cmake).
set(FLAGSEAL_CROSS_TRIPLET arm-linux-gnueabi)
set(FLAGSEAL_CROSS_MULTIARCH arm-linux-gnueabi)
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(FLAGSEAL_QEMU_NAME arm)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
