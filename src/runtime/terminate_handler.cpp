// flagseal's terminate handler: one line on descriptor 2, then abort, as any fatal runtime error.
//
// The C++ runtime's default, the verbose handler, writes through stdio and names the exception's type;
// linked, it puts fputs, fputc, fwrite and stderr among the imports that full RELRO binds at every
// start, for a path that no run takes unless the program itself is wrong. The link sends the runtime's
// reference to that handler here instead (ld's --wrap, set on this target), so the verbose one is not
// linked at all. Nothing here raises a C++ exception: the runtime ends up here only when one leaves a
// function that may not throw, or when a failure's unwinding meets such a function.
#include "failure.hpp"

// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): the name --wrap gives
extern "C" [[noreturn]] void __wrap__ZN9__gnu_cxx27__verbose_terminate_handlerEv() noexcept {
  flagseal::fatal_runtime_error("the C++ runtime called std::terminate");
}
