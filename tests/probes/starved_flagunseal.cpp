// flagunseal with libc's allocator replaced by one that refuses what the environment variable STARVE
// asks (refusing_allocator.hpp), for runs in which memory runs out at a chosen point:
//   STARVE=count   refuses nothing, and notes "N allocations, M before the filter" on standard error at
//                  exit, M being those made by the end of the seccomp filter's load (none loaded: all N);
//   STARVE=at:N    refuses the Nth allocation of the run, once;
//   STARVE=from:N  refuses the Nth allocation and every one after it, and every one before the run too,
//                  so that the C++ runtime has no emergency store for the exception it means to throw.
// The run is flagunseal's entry point, built under another name; allocations before it (the C++
// runtime's start-up) are not counted.
#include <seccomp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "refusing_allocator.hpp"
#include "text_sink.hpp"

int flagunseal_main(int argc, char** argv);

namespace {

enum class Mode { count, at, from };

struct Plan {
  Mode mode = Mode::count;
  std::size_t n = 0;
};

// Read at the first allocation, before the run or anything else here asks for memory.
Plan read_plan() {
  Plan plan;
  const char* value = std::getenv("STARVE");
  if (value == nullptr) return plan;
  const std::string_view text = value;
  const std::size_t colon = text.find(':');
  const std::string_view mode = text.substr(0, colon);
  plan.mode = mode == "at" ? Mode::at : mode == "from" ? Mode::from : Mode::count;
  if (colon != std::string_view::npos) {
    for (char d : text.substr(colon + 1)) plan.n = plan.n * 10 + static_cast<std::size_t>(d - '0');
  }
  return plan;
}

const Plan& the_plan() {
  static bool planned = false;
  static Plan plan;
  if (!planned) {
    plan = read_plan();
    planned = true;
  }
  return plan;
}

bool running = false;  // inside flagunseal's entry point
std::size_t counted = 0;
std::size_t before_the_filter = 0;
bool filter_loaded = false;

}  // namespace

// The run's seccomp_load, through the linker's --wrap, which names both functions.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" int __real_seccomp_load(scmp_filter_ctx ctx);
extern "C" int __wrap_seccomp_load(scmp_filter_ctx ctx) {
  const int rc = __real_seccomp_load(ctx);
  before_the_filter = counted;
  filter_loaded = true;
  return rc;
}
// NOLINTEND(bugprone-reserved-identifier,readability-identifier-naming)

bool flagseal::test_support::refuse_allocation(std::size_t /*size*/) {
  const Plan& plan = the_plan();
  if (!running) return plan.mode == Mode::from;
  ++counted;
  switch (plan.mode) {
    case Mode::count: return false;
    case Mode::at: return counted == plan.n;
    case Mode::from: return counted >= plan.n;
  }
  return false;
}

int main(int argc, char** argv) {
  running = true;
  const int status = flagunseal_main(argc, argv);
  running = false;
  if (the_plan().mode == Mode::count) {
    flagseal::TextBuffer<64> text;
    text.put_decimal(counted);
    text.put(" allocations, ");
    text.put_decimal(filter_loaded ? before_the_filter : counted);
    text.put(" before the filter\n");
    (void)syscall(SYS_write, STDERR_FILENO, text.view().data(), text.view().size());
  }
  return status;
}
