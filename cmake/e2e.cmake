# The end-to-end tests' registration: flagseal_e2e_cases(SCRIPT ARGS ... LABELS ...) adds one test per
# case of tests/e2e/SCRIPT.py, each run with FLAGSEAL_E2E_ENVIRONMENT, what the scripts ask of the
# build. Included by tests/CMakeLists.txt.
include(CheckCXXSourceCompiles)

# Which C++ library the programs are built on: only the tests ask, for what the library alone decides
# (the memory its runtime asks for) and for the fuzz targets' link.
check_cxx_source_compiles("#include <version>\n#ifndef _LIBCPP_VERSION\n#error\n#endif\nint main() {}"
                          FLAGSEAL_ON_LIBCXX)
if(FLAGSEAL_ON_LIBCXX)
  set(FLAGSEAL_CXX_LIBRARY libc++)
else()
  set(FLAGSEAL_CXX_LIBRARY libstdc++)
endif()

# What the scripts ask of the build, in their environment: the compiler (where a report says it was
# raised is its choice), the C++ library (what memory its runtime asks for is its own), the size of a
# pointer, the target's table of system call numbers (the one flagunseal names refused calls from) and
# the processor of the target.
set(FLAGSEAL_E2E_ENVIRONMENT FLAGSEAL_CXX_COMPILER_ID=${CMAKE_CXX_COMPILER_ID}
    FLAGSEAL_CXX_COMPILER_VERSION=${CMAKE_CXX_COMPILER_VERSION}
    FLAGSEAL_CXX_LIBRARY=${FLAGSEAL_CXX_LIBRARY} FLAGSEAL_POINTER_SIZE=${CMAKE_SIZEOF_VOID_P}
    FLAGSEAL_SYSTEM_CALLS=${FLAGSEAL_GENERATED_DIR}/system_call_names.inc FLAGSEAL_TARGET_PROCESSOR=${CMAKE_SYSTEM_PROCESSOR}
    FLAGSEAL_SANITIZE=${FLAGSEAL_SANITIZE})

# One test per case of an end-to-end script, named e2e.<script>.<case>: the script lists its cases at
# configure time, and a change to it or to the harness configures again. ARGS are the script's paths.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(FLAGSEAL_E2E_DIR ${PROJECT_SOURCE_DIR}/tests/e2e)
function(flagseal_e2e_cases script)
  cmake_parse_arguments(ARG "" "" "ARGS;LABELS" ${ARGN})
  set(path ${FLAGSEAL_E2E_DIR}/${script}.py)
  file(GLOB modules ${FLAGSEAL_E2E_DIR}/*.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${modules})
  execute_process(COMMAND ${Python3_EXECUTABLE} -B ${path} --list OUTPUT_VARIABLE cases ERROR_VARIABLE error
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR cases STREQUAL "")
    message(FATAL_ERROR "${script}.py --list failed (${status}): ${error}")
  endif()
  string(REGEX REPLACE "\n$" "" cases "${cases}")
  string(REPLACE "\n" ";" cases "${cases}")
  foreach(case IN LISTS cases)
    add_test(NAME e2e.${script}.${case} COMMAND ${Python3_EXECUTABLE} -B ${path} --case ${case} ${ARG_ARGS})
    # Status 77: the case found nothing to run with here (no strace, no ptrace).
    set_tests_properties(e2e.${script}.${case} PROPERTIES LABELS "${ARG_LABELS}" SKIP_RETURN_CODE 77
                         ENVIRONMENT "${FLAGSEAL_E2E_ENVIRONMENT}")
  endforeach()
endfunction()
