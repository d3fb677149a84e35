# Cross builds with Debian's cross compilers. The including file names the target: FLAGSEAL_CROSS_TRIPLET
# (the compilers' prefix, as aarch64-linux-gnu), FLAGSEAL_CROSS_MULTIARCH (Debian's name for its library
# folder: the same but for i386), FLAGSEAL_QEMU_NAME (none where the program runs as it is) and
# CMAKE_SYSTEM_PROCESSOR. Headers and libraries come from the target's multiarch folders, where Debian's
# packages of that architecture put them (libbearssl-dev:arm64, say); programs run on the build machine
# are the build machine's.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${FLAGSEAL_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${FLAGSEAL_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${FLAGSEAL_CROSS_MULTIARCH})
set(CMAKE_FIND_ROOT_PATH /usr/${FLAGSEAL_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# Programs of the target run through qemu-user (GoogleTest lists the cases of each unit test so); an
# x86-64 kernel runs i386 programs itself. Either way with the target's own loader and libraries (libc6,
# and libstdc++6 for the unit tests), in the root where multiarch puts them: the cross toolchain's glibc
# under /usr/TRIPLET is another build, whose loader finds the multiarch libc.so.6 through the machine's
# ld.so.cache, and the two together smash the stack at start on ppc64el and s390x. In the cache, where CI's cross stages read
# how to run what they built.
if(FLAGSEAL_QEMU_NAME)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${FLAGSEAL_QEMU_NAME} -L /
      CACHE STRING "How the target's programs run on the build machine")
endif()
