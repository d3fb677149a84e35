// The fatal failure path: the failure report, result checks, fatal runtime errors. The backtrace, the
// unwinding to the boundary and the thread record each have a file of their own.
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

// Writes the whole text to descriptor 2, retrying EINTR and dropping the rest on any other error.
// Signal-safe.
void write_stderr(std::string_view text) noexcept;

// "fatal runtime error: " text, then abort. Signal-safe.
[[noreturn]] void fatal_runtime_error(std::string_view text) noexcept;

// Writes "file:line:column".
void write_display(TextSink& out, const SourceLocation& location) noexcept;

// Reports the failure on standard error and unwinds to the boundary in run_process (run_guarded),
// releasing what the run owns on the way. The location defaults to the caller's position. Never returns;
// the unwinding needs no memory. A failure while the thread's first one unwinds is reported with a full
// backtrace and aborts; a third only aborts. Not signal-safe.
[[noreturn]] void fail_fatally(std::string_view message,
                               SourceLocation location = SourceLocation::from(std::source_location::current()));

// For tests: adds one to the thread's failure count without reporting, so that a test can reach the
// deepest nesting.
void count_failure_for_testing() noexcept;

namespace detail {
// message ": " and what write_error puts after it, then fail_fatally.
template <class WriteError>
[[noreturn]] void fail_with_form(std::string_view message, WriteError write_error, SourceLocation location) {
  TextBuffer<512> text;
  text.put(message);
  text.put(": ");
  write_error(text);
  fail_fatally(text.view(), location);
}
}  // namespace detail

// Fails fatally with message ": " and the error's debug form, e.g. `Flag not provided: Os { code: 21, ...
// }`. The error's type provides write_debug(TextSink&, const E&), found by argument-dependent lookup.
template <class E>
[[noreturn]] void fail_with_debug(std::string_view message, const E& error,
                                  SourceLocation location = SourceLocation::from(std::source_location::current())) {
  const auto form = [&error](TextSink& out) { write_debug(out, error); };
  detail::fail_with_form(message, form, location);
}

// Fails fatally with message ": " and the error's display form, e.g. `failed printing to stdout: Broken
// pipe (os error 32)`. The error's type provides write_display(TextSink&, const E&).
template <class E>
[[noreturn]] void fail_with_display(std::string_view message, const E& error,
                                    SourceLocation location = SourceLocation::from(std::source_location::current())) {
  const auto form = [&error](TextSink& out) { write_display(out, error); };
  detail::fail_with_form(message, form, location);
}

inline constexpr std::string_view check_ok_generic_text =
    "called check_ok on an error value where a value was required";

// The value of an outcome; an error fails fatally with the message and the caller's position.
template <class T, class E>
[[nodiscard]] T check_ok(std::expected<T, E>&& outcome, std::string_view message,
                         const std::source_location& loc = std::source_location::current()) {
  if (!outcome) fail_with_debug(message, outcome.error(), SourceLocation::from(loc));
  return std::move(*outcome);
}

template <class T, class E>
[[nodiscard]] T check_ok(std::expected<T, E>&& outcome,
                         const std::source_location& loc = std::source_location::current()) {
  if (!outcome) fail_with_debug(check_ok_generic_text, outcome.error(), SourceLocation::from(loc));
  return std::move(*outcome);
}

}  // namespace flagseal
