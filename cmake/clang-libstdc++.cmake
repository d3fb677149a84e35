# clang 16 over g++ 12's libstdc++: the toolchain of the fuzz preset, whose compile commands are also
# what scripts/lint hands to clang-tidy.
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)

# backtrace.h sits in GCC's own include folder, which clang does not search.
execute_process(COMMAND gcc -print-file-name=include OUTPUT_VARIABLE flagseal_gcc_include
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(CMAKE_C_FLAGS_INIT "-idirafter ${flagseal_gcc_include}")
# libstdc++ 12 offers std::expected only if __cpp_concepts is 202002; clang 16 has what it uses but says
# 201907. Sized deallocation is on in g++ and off in clang 16; the allocation functions define both forms.
set(CMAKE_CXX_FLAGS_INIT "-idirafter ${flagseal_gcc_include} -fsized-deallocation \
-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L")
