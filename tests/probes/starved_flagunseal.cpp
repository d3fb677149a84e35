// flagunseal with libc's allocator replaced by one that refuses what the environment variable STARVE
// asks (refusing_allocator.hpp), for runs in which memory runs out at a chosen point:
//   STARVE=count   refuses nothing, and notes "N allocations, R by the last read, L by the filter's load"
//                  on standard error at exit (L is "-" where no filter was loaded);
//   STARVE=at:N    refuses the Nth allocation of the run, once;
//   STARVE=from:N  refuses the Nth allocation and every one after it, and every one before the run too,
//                  so that the C++ runtime has no emergency store for the exception it means to throw.
// The run is flagunseal's entry point, built under another name; allocations before it (the C++
// runtime's start-up) are not counted.
#include <linux/seccomp.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdarg>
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
std::size_t by_the_last_read = 0;
std::size_t by_the_load = 0;
bool filter_loaded = false;

}  // namespace

// The run's reads and its seccomp(2), through the linker's --wrap, which names both functions. syscall()
// takes its arguments as six longs, as the C library reads them.
// NOLINTBEGIN(bugprone-reserved-identifier,readability-identifier-naming)
extern "C" ssize_t __real_read(int fd, void* buffer, std::size_t size);
extern "C" ssize_t __wrap_read(int fd, void* buffer, std::size_t size) {
  by_the_last_read = counted;
  return __real_read(fd, buffer, size);
}
extern "C" long __real_syscall(long number, ...);
extern "C" long __wrap_syscall(long number, ...) {
  std::va_list list;
  va_start(list, number);
  long args[6];
  for (long& arg : args) arg = va_arg(list, long);
  va_end(list);
  if (number == SYS_seccomp && args[0] == SECCOMP_SET_MODE_FILTER && !filter_loaded) {
    by_the_load = counted;
    filter_loaded = true;
  }
  return __real_syscall(number, args[0], args[1], args[2], args[3], args[4], args[5]);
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
    flagseal::TextBuffer<96> text;
    text.put_decimal(counted);
    text.put(" allocations, ");
    text.put_decimal(by_the_last_read);
    text.put(" by the last read, ");
    if (filter_loaded) {
      text.put_decimal(by_the_load);
    } else {
      text.put("-");
    }
    text.put(" by the filter's load\n");
    (void)syscall(SYS_write, STDERR_FILENO, text.view().data(), text.view().size());
  }
  return status;
}
