// The fatal failure path, its report on descriptor 2, and the boundary it unwinds to.
#include "failure.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <unistd.h>
#include <unwind.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "descriptor.hpp"
#include "lock.hpp"

namespace flagseal {
namespace {

ThreadRecord record;
thread_local std::size_t failure_count = 0;
std::atomic<bool> first_hint{true};

constexpr const char* backtrace_variable = "FLAGSEAL_BACKTRACE";
enum class BacktraceStyle { Off, Short, Full };
std::optional<BacktraceStyle> process_style;

// The selector is read once, at the first report that needs it.
BacktraceStyle decide_style() {
  if (!process_style) {
    const char* value = std::getenv(backtrace_variable);
    if (value == nullptr || std::strcmp(value, "0") == 0) {
      process_style = BacktraceStyle::Off;
    } else if (std::strcmp(value, "full") == 0) {
      process_style = BacktraceStyle::Full;
    } else {
      process_style = BacktraceStyle::Short;
    }
  }
  return *process_style;
}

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

// Backtrace listing. Frames are counted from the innermost; in the short style only the frames
// between the report (exclusive) and the sealing run's boundary (exclusive) are listed.
struct Listing {
  bool short_style;
  bool started;
  unsigned index = 0;
};

constexpr const char* report_marker = "flagseal_write_failure_report";
constexpr const char* boundary_marker = "flagseal_run_boundary";

void write_frame(Listing& listing, std::uintptr_t pc, const char* file, int line, const char* function) {
  int status = -1;
  char* demangled = function != nullptr ? abi::__cxa_demangle(function, nullptr, nullptr, &status) : nullptr;
  TextBuffer<1024> text;
  text.put("  ");
  if (listing.index < 10) text.put(" ");
  text.put_decimal(listing.index++);
  text.put(": ");
  if (status == 0) {
    text.put(demangled);
  } else if (function != nullptr) {
    text.put(function);
  } else {
    static constexpr char hex[] = "0123456789abcdef";
    text.put("0x");
    for (int shift = 60; shift >= 0; shift -= 4) text.put(std::string_view(&hex[(pc >> shift) & 0xf], 1));
  }
  std::free(demangled);
  text.put("\n");
  if (file != nullptr) {
    text.put("             at ");
    text.put(file);
    text.put(":");
    text.put_decimal(static_cast<std::uint64_t>(line));
    text.put("\n");
  }
  (void)write_stderr_all(text.view());
}

int on_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  auto& listing = *static_cast<Listing*>(data);
  if (pc == UINTPTR_MAX) return 1;  // the unwinder's end-of-stack sentinel
  const bool is_report = function != nullptr && std::strcmp(function, report_marker) == 0;
  const bool is_boundary = function != nullptr && std::strcmp(function, boundary_marker) == 0;
  if (!listing.started) {
    listing.started = is_report;
    return 0;
  }
  if (listing.short_style && is_boundary) return 1;
  write_frame(listing, pc, file, line, function);
  return 0;
}

void on_backtrace_error(void*, const char*, int) {}

backtrace_state* symbolizer() {
  // Made only when a backtrace is printed: it reads the executable's own debug information.
  static backtrace_state* state = backtrace_create_state(nullptr, 0, on_backtrace_error, nullptr);
  return state;
}

Lock backtrace_lock;

void write_backtrace(bool short_style) {
  std::lock_guard hold(backtrace_lock);
  (void)write_stderr_all("stack backtrace:\n");
  Listing listing{short_style, false};
  if (backtrace_state* state = symbolizer()) backtrace_full(state, 0, on_frame, on_backtrace_error, &listing);
  if (short_style) {
    ReportLine() << "note: Some details are omitted, run with `" << backtrace_variable
                 << "=full` for a verbose backtrace.\n";
  }
}

// What unwinds from fail_fatally to the boundary: one exception object per thread, in static storage,
// raised straight through the platform unwinder, so that the transfer needs no memory at all. Its
// class is none of the C++ runtime's, so no typed catch clause matches it; only catch (...) can, and
// the boundary's is the program's only one. It carries nothing: the report is written before it goes.
constexpr _Unwind_Exception_Class panic_class = 0x464c4147'5345414cULL;  // "FLAGSEAL"
thread_local _Unwind_Exception panic;
thread_local bool panic_in_flight = false;

// The unwinder's discard call, made when the boundary has caught it: nothing to free, nothing to fail.
void discard_panic(_Unwind_Reason_Code /*reason*/, _Unwind_Exception* /*exception*/) {}

[[noreturn]] void raise_panic() {
  panic.exception_class = panic_class;
  panic.exception_cleanup = discard_panic;
  panic_in_flight = true;
  // Returns only when the transfer cannot start: no boundary on the stack (end of stack), or an
  // unwinder that fails.
  const _Unwind_Reason_Code code = _Unwind_RaiseException(&panic);
  TextBuffer<64> text;
  text.put("failed to initiate panic, error ");
  text.put_decimal(static_cast<std::uint64_t>(code));
  fatal_runtime_error(text.view());
}

}  // namespace

// Named and kept out of line so that backtraces can tell where the failure path ends.
extern "C" [[gnu::noinline]] void flagseal_write_failure_report(std::string_view message,
                                                                const SourceLocation& location, std::size_t n) {
  TextBuffer<256> place;
  write_display(place, location);
  ReportLine() << "thread '" << (record.name != nullptr ? record.name : "<unnamed>") << "' panicked at '" << message
               << "', " << place.view() << "\n";

  const BacktraceStyle style = n > 1 ? BacktraceStyle::Full : decide_style();
  if (style != BacktraceStyle::Off) {
    write_backtrace(style == BacktraceStyle::Short);
  } else if (first_hint.exchange(false)) {
    ReportLine() << "note: run with `" << backtrace_variable << "=1` environment variable to display a backtrace\n";
  }
  asm volatile("" ::: "memory");  // keep this frame: no tail call
}

// Named and kept out of line so that short backtraces stop here.
extern "C" [[gnu::noinline]] void flagseal_run_boundary(void (*main_fn)()) {
  main_fn();
  asm volatile("" ::: "memory");  // keep this frame: no tail call
}

void write_display(TextSink& out, const SourceLocation& location) noexcept {
  out.put(location.file);
  out.put(":");
  out.put_decimal(location.line);
  out.put(":");
  out.put_decimal(location.column);
}

const ThreadRecord& main_thread_record() noexcept { return record; }

void set_main_thread_record(const ThreadRecord& made) noexcept { record = made; }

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
  flagseal_write_failure_report(message, location, n);
  if (n > 1) {
    write_stderr("thread panicked while panicking. aborting.\n");
    std::abort();
  }
  raise_panic();
}

namespace detail {
void count_failure_for_testing() noexcept { ++failure_count; }
}  // namespace detail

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
