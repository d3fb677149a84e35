# flagseal_options: what every target of the project compiles with, on the targets rather than
# globally. The base layer hands it on to everything above it, and the few targets that link no layer
# take it themselves.
add_library(flagseal_options INTERFACE)
target_compile_options(flagseal_options INTERFACE -Wall -Wextra -Wpedantic
  # Debug information in every build type: backtraces name functions, files and lines from it. clang's
  # default, DWARF 5, is more than valgrind 3.19 reads.
  -g $<$<CXX_COMPILER_ID:Clang>:-gdwarf-4>
  # Paths are relative to the project root, in reports and in the debug information that backtraces read,
  # so that two clones in different folders build the same programs.
  "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
  # Sized deallocation, standard since C++14 and g++'s default, is off in clang 16 unless asked for.
  $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-fsized-deallocation>
  $<$<BOOL:${FLAGSEAL_WERROR}>:-Werror>)
# The version's one home is project() in the top-level CMakeLists.txt.
target_compile_definitions(flagseal_options INTERFACE FLAGSEAL_VERSION="${PROJECT_VERSION}")
# GCC 12 at -O3 warns of overlapping copies inside std::string's concatenation that cannot happen
# (GCC bug 105329, mended in GCC 13).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(flagseal_options INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-Wno-restrict>)
endif()
if(FLAGSEAL_SANITIZE)
  target_compile_options(flagseal_options INTERFACE
    -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(flagseal_options INTERFACE -fsanitize=address,undefined)
endif()
# `make fuzz`: libFuzzer targets, built with clang (the fuzz preset's toolchain file, cmake/clang.cmake).
# Coverage everywhere, sanitizers to make corruption crash.
if(FLAGSEAL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FLAGSEAL_FUZZ needs clang for libFuzzer")
  endif()
  target_compile_options(flagseal_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_link_options(flagseal_options INTERFACE -fsanitize=address,undefined)
endif()
