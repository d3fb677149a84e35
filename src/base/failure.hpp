// The fatal failure path: the failure report, the boundary it unwinds to, result checks, fatal runtime errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <source_location>
#include <string_view>
#include <utility>

#include "text_sink.hpp"

namespace flagseal {

struct SourceLocation {
  std::string_view file;
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  static SourceLocation from(const std::source_location& loc) noexcept {
    return {loc.file_name(), loc.line(), loc.column()};
  }
};

// The main thread's record: made once by run_process after the start-up, then only read, also from
// signal handlers. Until it is made the thread has no name.
struct ThreadRecord {
  const char* name = nullptr;
  bool has_guard = false;
  std::uintptr_t guard_start = 0;  // [guard_start, guard_end): where the kernel's stack limit faults
  std::uintptr_t guard_end = 0;
};
[[nodiscard]] const ThreadRecord& main_thread_record() noexcept;
void set_main_thread_record(const ThreadRecord& made) noexcept;

// Writes the whole text to descriptor 2, retrying EINTR and dropping the rest on any other error.
// Signal-safe.
void write_stderr(std::string_view text) noexcept;

// "fatal runtime error: " text, then abort. Signal-safe.
[[noreturn]] void fatal_runtime_error(std::string_view text) noexcept;

// Writes "file:line:column".
void write_display(TextSink& out, const SourceLocation& location) noexcept;

// Reports the failure on standard error and unwinds to the boundary in run_process, releasing what the
// run owns on the way. Never returns. Not signal-safe.
[[noreturn]] void fail_fatally(std::string_view message, SourceLocation location);

// Runs fn inside a failure boundary: true when it returns, false when a fatal failure raised inside it
// has been reported and unwound back here, releasing on the way what fn owned.
[[nodiscard]] bool run_guarded(void (*fn)());

inline constexpr std::string_view check_ok_generic_text =
    "called check_ok on an error value where a value was required";

namespace detail {
// Adds one to the failure count without reporting, so that tests can reach the deepest nesting.
void count_failure_for_testing() noexcept;

// message ": " debug-description-of-error, then fail_fatally. The error type provides
// write_debug(TextSink&, const E&), found by argument-dependent lookup.
template <class E>
[[noreturn]] void fail_with_error(std::string_view message, const E& error, const std::source_location& loc) {
  TextBuffer<512> text;
  text.put(message);
  text.put(": ");
  write_debug(text, error);
  fail_fatally(text.view(), SourceLocation::from(loc));
}
}  // namespace detail

// The value of an outcome; an error fails fatally with the message and the caller's position.
template <class T, class E>
[[nodiscard]] T check_ok(std::expected<T, E>&& outcome, std::string_view message,
                         const std::source_location& loc = std::source_location::current()) {
  if (!outcome) detail::fail_with_error(message, outcome.error(), loc);
  return std::move(*outcome);
}

template <class T, class E>
[[nodiscard]] T check_ok(std::expected<T, E>&& outcome,
                         const std::source_location& loc = std::source_location::current()) {
  if (!outcome) detail::fail_with_error(check_ok_generic_text, outcome.error(), loc);
  return std::move(*outcome);
}

}  // namespace flagseal
