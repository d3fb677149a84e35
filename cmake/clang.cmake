# clang 16, the compiler of the fuzz preset, whose compile commands are also what scripts/lint hands to
# clang-tidy. The build puts it on libc++ 16 (CMakeLists.txt says why).
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)
