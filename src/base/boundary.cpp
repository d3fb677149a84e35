// The failure boundary: one exception object raised straight through the platform unwinder.
#include "boundary.hpp"

#include <unwind.h>

#include <cstdint>
#include <type_traits>

#include "failure.hpp"
#include "short_backtrace.hpp"
#include "text_sink.hpp"

namespace flagseal {
namespace {

// One exception object per thread, in static storage, so that the transfer needs no memory at all. Its
// class is none of the C++ runtime's, so no typed catch clause matches it; only catch (...) can, and the
// boundary's is the program's only one. It carries nothing: the report is written before it goes.
thread_local _Unwind_Exception panic;
thread_local bool panic_in_flight = false;

// The class "FLAGSEAL". Most platforms hold it in a 64-bit integer, its first character the most
// significant byte; ARM's exception handling ABI holds the eight characters in an array.
template <class Class>
void set_exception_class(Class& field) noexcept {
  constexpr char name[] = "FLAGSEAL";
  if constexpr (std::is_array_v<Class>) {
    static_assert(sizeof(Class) == sizeof(name) - 1);
    for (std::size_t i = 0; i < sizeof(Class); ++i) field[i] = name[i];
  } else {
    static_assert(sizeof(Class) == sizeof(std::uint64_t));
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(Class); ++i) value = value << 8 | static_cast<unsigned char>(name[i]);
    field = value;
  }
}

// The unwinder's discard call, made when the boundary has caught it: nothing to free, nothing to fail.
void discard_panic(_Unwind_Reason_Code /*reason*/, _Unwind_Exception* /*exception*/) {}

}  // namespace

void unwind_to_boundary() {
  set_exception_class(panic.exception_class);
  panic.exception_cleanup = discard_panic;
  panic_in_flight = true;
  // Returns only when the transfer cannot start: no boundary on the stack (end of stack), or an unwinder
  // that fails.
  const _Unwind_Reason_Code code = _Unwind_RaiseException(&panic);
  TextBuffer<64> text;
  text.put("failed to initiate panic, error ");
  text.put_decimal(static_cast<std::uint64_t>(code));
  fatal_runtime_error(text.view());
}

bool run_guarded(void (*fn)()) {
  try {
    flagseal_run_boundary(fn);
  } catch (...) {
    // Nothing else in the program raises; anything that is not our failure goes on as it came.
    if (!panic_in_flight) throw;
    // Leaving the handler discards the object, which holds nothing and so cannot fail.
    panic_in_flight = false;
    return false;
  }
  return true;
}

}  // namespace flagseal
