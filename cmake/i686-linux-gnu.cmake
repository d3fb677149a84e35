# Debian's cross g++ for i686-linux-gnu (cmake/cross.cmake).
set(FLAGSEAL_CROSS_TRIPLET i686-linux-gnu)
set(FLAGSEAL_CROSS_MULTIARCH i386-linux-gnu)
set(CMAKE_SYSTEM_PROCESSOR i686)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
