# flagseal_hardening: the hardening Debian gives its packages, for the product, the tests that link its
# code and the floor programs in bench/. The sanitizer and fuzz builds bring checks of their own, and a
# distribution's build (FLAGSEAL_HARDENING=OFF) its own flags.
add_library(flagseal_hardening INTERFACE)
if(FLAGSEAL_HARDENING AND NOT FLAGSEAL_SANITIZE AND NOT FLAGSEAL_FUZZ)
  # -fPIE rather than CMake's -fPIC for the static libraries too: all of it ends up in executables.
  target_compile_options(flagseal_hardening INTERFACE -fPIE
    -fstack-protector-strong -Wformat -Werror=format-security)
  # Control-flow protection in the target's own form: CET on x86, pointer authentication and branch
  # targets on aarch64; neither where the compiler has none.
  include(CheckCXXCompilerFlag)
  check_cxx_compiler_flag(-fcf-protection FLAGSEAL_HAVE_CF_PROTECTION)
  check_cxx_compiler_flag(-mbranch-protection=standard FLAGSEAL_HAVE_BRANCH_PROTECTION)
  if(FLAGSEAL_HAVE_CF_PROTECTION)
    target_compile_options(flagseal_hardening INTERFACE -fcf-protection)
  elseif(FLAGSEAL_HAVE_BRANCH_PROTECTION)
    target_compile_options(flagseal_hardening INTERFACE -mbranch-protection=standard)
  endif()
  # glibc's checked functions need an optimising build, and warn without one. The check compiles with
  # the build type's flags, and its result is kept per build type and flags, so that a build folder
  # configured again with others asks again; the setting ends with the block, so later checks keep
  # CMake's default.
  block()
    set(CMAKE_TRY_COMPILE_CONFIGURATION ${CMAKE_BUILD_TYPE})
    string(MD5 flagseal_flags_id "${CMAKE_BUILD_TYPE} ${CMAKE_CXX_FLAGS}")
    check_cxx_source_compiles("#ifndef __OPTIMIZE__\n#error\n#endif\nint main() {}"
                              FLAGSEAL_OPTIMIZED_${flagseal_flags_id})
    if(FLAGSEAL_OPTIMIZED_${flagseal_flags_id})
      target_compile_options(flagseal_hardening INTERFACE -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
    endif()
  endblock()
  # Full RELRO: every import is bound at start, and the whole relocated table is then read-only.
  target_link_options(flagseal_hardening INTERFACE -pie -Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
endif()
# Code no caller reaches is dropped, with the imports it alone needed.
if(NOT FLAGSEAL_SANITIZE AND NOT FLAGSEAL_FUZZ)
  target_compile_options(flagseal_hardening INTERFACE -ffunction-sections -fdata-sections)
  target_link_options(flagseal_hardening INTERFACE -Wl,--gc-sections)
endif()
