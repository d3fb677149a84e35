// The backtrace of a failure report, symbolized by libbacktrace.
#include "backtrace_listing.hpp"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>

#include "failure.hpp"
#include "mutex.hpp"
#include "short_backtrace.hpp"
#include "text_sink.hpp"

namespace flagseal {
namespace {

std::optional<BacktraceStyle> process_style;

Mutex backtrace_lock;

void on_backtrace_error(void* /*data*/, const char* /*message*/, int /*error*/) {}

// Made at the first listing. The symbolizer opens every loaded module by the name the loader gives it,
// and the kernel's vDSO has a bare one, `linux-vdso.so.1`, which would be looked up in the directory the
// user ran the program in: a file planted there would be read by the process that holds the flag.
// libbacktrace cannot be told to skip a module, so the process moves to the root directory first,
// where only the administrator can place a file. The process is on its way out by then, and nothing
// after a report uses the working directory.
backtrace_state* symbolizer() {
  static backtrace_state* const state = []() -> backtrace_state* {
    if (chdir("/") != 0) return nullptr;
    return backtrace_create_state(nullptr, 0, on_backtrace_error, nullptr);
  }();
  return state;
}

// The symbol table's name for pc, for a frame whose debug information cannot be found: a program built
// without it, or one built at -O0. There the units claim the same addresses (each unit's own copy of an
// inline function, which the linker folded into one), and libbacktrace's search for a pc's unit, which
// expects units not to overlap, misses some.
const char* symbol_name(backtrace_state* state, std::uintptr_t pc) {
  const char* name = nullptr;
  const auto on_symbol = [](void* data, std::uintptr_t, const char* symbol, std::uintptr_t, std::uintptr_t) {
    *static_cast<const char**>(data) = symbol;
  };
  backtrace_syminfo(state, pc, on_symbol, on_backtrace_error, &name);
  return name;
}

// What a frame at pc is named: its function from the debug information, else from the symbol table.
const char* function_name(backtrace_state* state, std::uintptr_t pc) {
  const char* name = nullptr;
  const auto on_place = [](void* data, std::uintptr_t, const char*, int, const char* function) {
    *static_cast<const char**>(data) = function;
    return 1;
  };
  backtrace_pcinfo(state, pc, on_place, on_backtrace_error, &name);
  return name != nullptr ? name : symbol_name(state, pc);
}

void put_hex(TextSink& out, std::uintptr_t value, std::size_t min_digits) {
  char digits[2 * sizeof value];
  std::size_t n = 0;
  do {
    digits[n++] = hex_digits[value & 0xf];
    value >>= 4;
  } while (value != 0 || n < min_digits);
  out.put("0x");
  while (n != 0) out.put(std::string_view(&digits[--n], 1));
}

// A frame without a name, by its module and the offset in it, which do not give away where the module
// was loaded; the loader names the program itself as it was run. Outside every module, the address
// itself at the width of an address.
void put_place(TextSink& out, std::uintptr_t pc) {
  Dl_info info;
  link_map* module = nullptr;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): an address the loader only looks up, never follows
  if (dladdr1(reinterpret_cast<void*>(pc), &info, reinterpret_cast<void**>(&module), RTLD_DL_LINKMAP) != 0 &&
      module != nullptr) {
    const char* name = info.dli_fname;
    if (const char* slash = std::strrchr(name, '/')) name = slash + 1;
    out.put(name);
    out.put("+");
    put_hex(out, pc - module->l_addr, 1);
  } else {
    put_hex(out, pc, 2 * sizeof pc);
  }
}

struct Listing {
  backtrace_state* state;
  FrameFilter filter;
  unsigned index = 0;
};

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
    put_place(text, pc);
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
  write_stderr(text.view());
}

int on_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  auto& listing = *static_cast<Listing*>(data);
  if (pc == UINTPTR_MAX) return 1;  // the unwinder's end-of-stack sentinel
  if (function == nullptr) function = symbol_name(listing.state, pc);
  switch (listing.filter.next(function)) {
    case FrameFilter::Verdict::Skip: return 0;
    case FrameFilter::Verdict::Stop: return 1;
    case FrameFilter::Verdict::List: break;
  }
  write_frame(listing, pc, file, line, function);
  return 0;
}

}  // namespace

BacktraceStyle process_backtrace_style() {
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

void write_backtrace(BacktraceStyle style) {
  const bool short_style = style == BacktraceStyle::Short;
  std::lock_guard hold(backtrace_lock);
  write_stderr("stack backtrace:\n");
  if (backtrace_state* state = symbolizer()) {
    const char* report_frame = function_name(state, FrameFilter::report_frame_address());
    Listing listing{state, FrameFilter(short_style, FrameFilter::is_report_frame(report_frame))};
    backtrace_full(state, 0, on_frame, on_backtrace_error, &listing);
  }
  if (short_style) {
    TextBuffer<128> note;
    note.put("note: Some details are omitted, run with `");
    note.put(backtrace_variable);
    note.put("=full` for a verbose backtrace.\n");
    write_stderr(note.view());
  }
}

}  // namespace flagseal
