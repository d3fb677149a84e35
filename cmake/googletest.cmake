# GTest::gtest and GTest::gtest_main for the unit tests, and gtest_discover_tests(). Included by
# tests/CMakeLists.txt. Debian's GoogleTest library is built on libstdc++ for the build machine: a
# build on another C++ library (clang on libc++) or for another architecture builds GoogleTest from the
# sources Debian ships beside it instead, under the same target names.
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_LIBRARIES gtest_main gtest pthread)
check_cxx_source_compiles("#include <gtest/gtest.h>\nTEST(Link, Links) { EXPECT_EQ(1, 1); }"
                          FLAGSEAL_GTEST_LINKS)
unset(CMAKE_REQUIRED_LIBRARIES)
if(FLAGSEAL_GTEST_LINKS)
  find_package(GTest REQUIRED)
else()
  find_path(FLAGSEAL_GTEST_SOURCE googletest/CMakeLists.txt PATHS /usr/src/googletest NO_DEFAULT_PATH REQUIRED)
  message(STATUS "GoogleTest: the installed library does not link here (another C++ library or another "
                 "architecture): building it from ${FLAGSEAL_GTEST_SOURCE}")
  set(INSTALL_GTEST OFF)
  set(BUILD_GMOCK OFF)
  add_subdirectory(${FLAGSEAL_GTEST_SOURCE} googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
include(GoogleTest)
