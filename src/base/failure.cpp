// The fatal failure path: the report on descriptor 2, the nesting of failures, fatal runtime errors.
#include "failure.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "backtrace_listing.hpp"
#include "boundary.hpp"
#include "descriptor.hpp"
#include "short_backtrace.hpp"
#include "thread_record.hpp"

namespace flagseal {
namespace {

thread_local std::size_t failure_count = 0;
std::atomic<bool> first_hint{true};

// Signal-safe. False when a call failed (other than with EINTR) or took nothing: a descriptor that
// takes nothing would otherwise hold the report here forever.
bool write_stderr_all(std::string_view text) noexcept {
  return write_all(&::write, STDERR_FILENO, text).end == WriteAllOutcome::End::Complete;
}

// One line of the report, written piece by piece; a write error drops the rest of this line only.
class ReportLine {
 public:
  ReportLine& operator<<(std::string_view piece) noexcept {
    if (ok_) ok_ = write_stderr_all(piece);
    return *this;
  }

 private:
  bool ok_ = true;
};

struct Report {
  std::string_view message;
  SourceLocation location;
  std::size_t nesting;  // 1 for the thread's first failure
};

// Runs inside the report's marker frame, where backtrace listings start.
void write_report(const void* data) {
  const Report& report = *static_cast<const Report*>(data);
  const char* thread = main_thread_record().name;
  TextBuffer<256> place;
  write_display(place, report.location);
  ReportLine() << "thread '" << (thread != nullptr ? thread : "<unnamed>") << "' panicked at '" << report.message
               << "', " << place.view() << "\n";

  const BacktraceStyle style = report.nesting > 1 ? BacktraceStyle::Full : process_backtrace_style();
  if (style != BacktraceStyle::Off) {
    write_backtrace(style);
  } else if (first_hint.exchange(false)) {
    ReportLine() << "note: run with `" << backtrace_variable << "=1` environment variable to display a backtrace\n";
  }
}

}  // namespace

void write_display(TextSink& out, const SourceLocation& location) noexcept {
  out.put(location.file);
  out.put(":");
  out.put_decimal(location.line);
  out.put(":");
  out.put_decimal(location.column);
}

void write_stderr(std::string_view text) noexcept { (void)write_stderr_all(text); }

void fatal_runtime_error(std::string_view text) noexcept {
  ReportLine() << "fatal runtime error: " << text << "\n";
  std::abort();
}

void fail_fatally(std::string_view message, SourceLocation location) {
  const std::size_t n = ++failure_count;
  if (n > 2) {
    write_stderr("thread panicked while processing panic. aborting.\n");
    std::abort();
  }
  const Report report{message, location, n};
  flagseal_write_failure_report(write_report, &report);
  if (n > 1) {
    write_stderr("thread panicked while panicking. aborting.\n");
    std::abort();
  }
  unwind_to_boundary();
}

void count_failure_for_testing() noexcept { ++failure_count; }

}  // namespace flagseal
