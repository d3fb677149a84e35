# Debian's cross g++ for powerpc64le-linux-gnu, Debian's ppc64el (cmake/cross.cmake).
set(FLAGSEAL_CROSS_TRIPLET powerpc64le-linux-gnu)
set(FLAGSEAL_CROSS_MULTIARCH powerpc64le-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(FLAGSEAL_QEMU_NAME ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
