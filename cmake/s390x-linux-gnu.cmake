# Debian's cross g++ for s390x-linux-gnu (cmake/cross.cmake).
set(FLAGSEAL_CROSS_TRIPLET s390x-linux-gnu)
set(FLAGSEAL_CROSS_MULTIARCH s390x-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(FLAGSEAL_QEMU_NAME s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
