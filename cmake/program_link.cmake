# How the programs link, shared with the test probes that link as they do and the floor programs in
# bench/ (flagseal_program_link), and the link option of flagseal's own terminate handler
# (flagseal_terminate_link). flagseal_link_as_program(TARGET) links TARGET so, and links it again when
# the layout script changes.
include(CheckLinkerFlag)

# The C++ runtime is linked in, so that the loader binds none of libstdc++.so's symbols at start-up
# (bench/README.md says what that costs); glibc stays shared. Packed relative relocations make the rest
# cheaper to apply.
add_library(flagseal_program_link INTERFACE)
if(NOT FLAGSEAL_SANITIZE)
  target_link_options(flagseal_program_link INTERFACE -static-libstdc++ -static-libgcc)
  # A linker that does not pack them (binutils 2.40 for arm) takes the option with a warning only.
  check_linker_flag(CXX "-Wl,--fatal-warnings,-z,pack-relative-relocs" FLAGSEAL_HAVE_PACKED_RELOCS)
  if(FLAGSEAL_HAVE_PACKED_RELOCS)
    target_link_options(flagseal_program_link INTERFACE "-Wl,-z,pack-relative-relocs")
  endif()
endif()
# The code a successful run never executes goes after the rest (cmake/rare_text.ld), so that its pages
# are never mapped; where the linker takes no such script, the default layout stays.
set(flagseal_rare_text ${PROJECT_SOURCE_DIR}/cmake/rare_text.ld)
check_linker_flag(CXX "-Wl,-T,${flagseal_rare_text}" FLAGSEAL_HAVE_RARE_TEXT)
set(flagseal_use_rare_text FALSE)
if(FLAGSEAL_HAVE_RARE_TEXT AND NOT FLAGSEAL_SANITIZE AND NOT FLAGSEAL_FUZZ)
  target_link_options(flagseal_program_link INTERFACE "-Wl,-T,${flagseal_rare_text}")
  set(flagseal_use_rare_text TRUE)
endif()

function(flagseal_link_as_program target)
  target_link_libraries(${target} PRIVATE flagseal_program_link)
  if(flagseal_use_rare_text)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${flagseal_rare_text})
  endif()
endfunction()

# src/runtime/terminate_handler.cpp takes the place of the C++ runtime's verbose terminate handler.
add_library(flagseal_terminate_link INTERFACE)
target_link_options(flagseal_terminate_link INTERFACE "-Wl,--wrap=_ZN9__gnu_cxx27__verbose_terminate_handlerEv")
