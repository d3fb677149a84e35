# The target's system calls by number, from its own <sys/syscall.h> as the compiler sees it: flagunseal's
# report of a call its filter refused names the call, and the end-to-end scripts take the numbers they
# need from it (FLAGSEAL_SYSTEM_CALLS, cmake/e2e.cmake). Writes
# ${FLAGSEAL_GENERATED_DIR}/system_call_names.inc, one {number, "name"} a line. A number defined through
# another name (aarch64's __NR3264_mmap, say) is followed to its value.
set(flagseal_names_source ${FLAGSEAL_GENERATED_DIR}/system_call_names.c)
file(WRITE ${flagseal_names_source} "#include <sys/syscall.h>\n")
execute_process(COMMAND ${CMAKE_C_COMPILER} -dM -E ${flagseal_names_source}
                OUTPUT_VARIABLE flagseal_defines COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "#define __NR[A-Za-z0-9_]* [A-Za-z0-9_()+ ]+" flagseal_defines "${flagseal_defines}")
set(flagseal_calls "")
foreach(define IN LISTS flagseal_defines)
  string(REGEX REPLACE "^#define ([A-Za-z0-9_]+) (.*)$" "\\1" macro "${define}")
  string(REGEX REPLACE "^#define ([A-Za-z0-9_]+) (.*)$" "\\2" value "${define}")
  set(flagseal_value_${macro} "${value}")
  if(macro MATCHES "^__NR_")
    list(APPEND flagseal_calls ${macro})
  endif()
endforeach()
set(flagseal_names "")
foreach(macro IN LISTS flagseal_calls)
  set(value "${flagseal_value_${macro}}")
  if(value MATCHES "^__NR" AND DEFINED flagseal_value_${value})
    set(value "${flagseal_value_${value}}")
  endif()
  # Not calls: the count, and where the architecture's own calls begin.
  if(value MATCHES "^[0-9]+$" AND NOT macro MATCHES "^__NR_(syscalls|arch_specific_syscall)$")
    string(REGEX REPLACE "^__NR_" "" name ${macro})
    string(APPEND flagseal_names "{${value}, \"${name}\"},\n")
  endif()
endforeach()
file(CONFIGURE OUTPUT ${FLAGSEAL_GENERATED_DIR}/system_call_names.inc CONTENT "${flagseal_names}" @ONLY)
