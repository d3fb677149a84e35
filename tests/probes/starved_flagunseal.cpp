// flagunseal with libc's allocator replaced by one that refuses what the environment variable STARVE
// asks (refusing_allocator.hpp), for runs in which memory runs out at a chosen point:
//   STARVE=count   refuses nothing, and notes "N allocations" on standard error at exit;
//   STARVE=at:N    refuses the Nth allocation of the run, once;
//   STARVE=from:N  refuses the Nth allocation and every one after it, and every one before the run too,
//                  so that the C++ runtime has no emergency store for the exception it means to throw.
// The run is flagunseal's entry point, built under another name; allocations before it (the C++
// runtime's start-up) are not counted.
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

}  // namespace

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
    text.put(" allocations\n");
    (void)syscall(SYS_write, STDERR_FILENO, text.view().data(), text.view().size());
  }
  return status;
}
