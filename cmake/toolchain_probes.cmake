# What the compiler, its C++ library and the system's headers offer the build: std::expected (on libc++
# for clang), libbacktrace's header, Landlock's call numbers and BearSSL. Included first, so that every
# later check sees the C++ library chosen here.

# The code is written with std::expected. libstdc++ offers it only to a compiler that claims the
# concepts of C++20 in full (__cpp_concepts 202002), which clang 16 does not, so a clang whose own
# C++ library hides it builds on LLVM's libc++, which offers it. scripts/install-deps asks the same of
# the compiler it installs for, from the same file.
include(CheckCXXSourceCompiles)
file(READ ${PROJECT_SOURCE_DIR}/cmake/expected_probe.cpp flagseal_expected_probe)
check_cxx_source_compiles("${flagseal_expected_probe}" FLAGSEAL_HAVE_EXPECTED)
if(NOT FLAGSEAL_HAVE_EXPECTED AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(CMAKE_REQUIRED_FLAGS -stdlib=libc++)
  set(CMAKE_REQUIRED_LINK_OPTIONS -stdlib=libc++)
  check_cxx_source_compiles("${flagseal_expected_probe}" FLAGSEAL_HAVE_EXPECTED_IN_LIBCXX)
  unset(CMAKE_REQUIRED_FLAGS)
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(FLAGSEAL_HAVE_EXPECTED_IN_LIBCXX)
    message(STATUS "std::expected: not offered to clang by its default C++ library: building on libc++")
    # In the C++ flags, which compile and link, so that the checks below see the same library.
    string(APPEND CMAKE_CXX_FLAGS " -stdlib=libc++")
  endif()
endif()
if(NOT FLAGSEAL_HAVE_EXPECTED AND NOT FLAGSEAL_HAVE_EXPECTED_IN_LIBCXX)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} offers no std::expected: flagseal needs g++ 12 or newer, or "
                      "clang 16 or newer with libc++ (scripts/install-deps)")
endif()

# flagseal_backtrace: GCC's libbacktrace, which ships with GCC, its header in GCC's own include folder.
# g++ searches it; clang is pointed at the one of the GCC installation it links with, after its own.
add_library(flagseal_backtrace INTERFACE)
target_link_libraries(flagseal_backtrace INTERFACE backtrace)
include(CheckIncludeFileCXX)
check_include_file_cxx(backtrace.h FLAGSEAL_HAVE_BACKTRACE_H)
if(NOT FLAGSEAL_HAVE_BACKTRACE_H)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-libgcc-file-name OUTPUT_VARIABLE flagseal_libgcc
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  get_filename_component(flagseal_gcc_dir ${flagseal_libgcc} DIRECTORY)
  find_path(BACKTRACE_INCLUDE_DIR backtrace.h PATHS ${flagseal_gcc_dir}/include NO_DEFAULT_PATH REQUIRED)
  target_compile_options(flagseal_backtrace INTERFACE -idirafter ${BACKTRACE_INCLUDE_DIR})
endif()

# BearSSL, linked in: AES and ChaCha20 without tables or set-up, and no shared library for the loader.
find_path(BEARSSL_INCLUDE_DIR bearssl_block.h PATH_SUFFIXES bearssl REQUIRED)
find_library(BEARSSL_LIBRARY NAMES libbearssl.a bearssl REQUIRED)

# flagunseal's confinement. Landlock where the C library's headers number its calls, as xz checks; a
# build without them makes no Landlock domain, as on a kernel without it.
include(CheckSymbolExists)
check_symbol_exists(SYS_landlock_create_ruleset sys/syscall.h FLAGSEAL_HAVE_LANDLOCK_CREATE_RULESET)
check_symbol_exists(SYS_landlock_restrict_self sys/syscall.h FLAGSEAL_HAVE_LANDLOCK_RESTRICT_SELF)
if(FLAGSEAL_HAVE_LANDLOCK_CREATE_RULESET AND FLAGSEAL_HAVE_LANDLOCK_RESTRICT_SELF)
  set(FLAGSEAL_HAVE_LANDLOCK ON)
else()
  set(FLAGSEAL_HAVE_LANDLOCK OFF)
endif()
