// Process start-up: no core and no tracing, valid standard descriptors, SIGPIPE and SIGXFSZ ignored,
// fault handlers, the main stack's guard.
#include "startup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "descriptor.hpp"
#include "failure.hpp"
#include "stack_fault.hpp"
#include "text_sink.hpp"
#include "undumpable.hpp"

namespace flagseal {
namespace {

// Nothing can be reported yet, since descriptor 2 itself may be what is missing: failures abort.
void open_standard_descriptors() noexcept {
  pollfd fds[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  if (retry_on_eintr([&fds] { return poll(fds, 3, 0); }) == -1) std::abort();
  for (const pollfd& fd : fds) {
    // The lowest free descriptor is the closed one, so /dev/null takes its place.
    if ((fd.revents & POLLNVAL) != 0 && open("/dev/null", O_RDWR) == -1) std::abort();
  }
}

// A failed write is then reported by the print.
void ignore_broken_pipe() noexcept {
  const char* const refused = ignore_write_signals();
  if (refused == nullptr) return;
  TextBuffer<64> text;
  text.put("assertion failed: signal(");
  text.put(refused);
  text.put(", SIG_IGN) != SIG_ERR");
  fatal_runtime_error(text.view());
}

// The page just below the lowest address the main stack may grow to: where the kernel's limit faults.
// Nothing is mapped or protected for it.
std::optional<GuardRange> main_stack_guard(std::uintptr_t page_size) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return std::nullopt;
  void* stack_low = nullptr;
  std::size_t stack_size = 0;
  const int got = pthread_attr_getstack(&attr, &stack_low, &stack_size);
  const int destroyed = pthread_attr_destroy(&attr);
  if (got != 0) fail_fatally("assertion failed: pthread_attr_getstack(&attr, &stack_low, &stack_size) == 0");
  if (destroyed != 0) fail_fatally("assertion failed: pthread_attr_destroy(&attr) == 0");

  auto low = reinterpret_cast<std::uintptr_t>(stack_low);
  if (const std::uintptr_t past = low % page_size; past != 0) low += page_size - past;
  return GuardRange{low - page_size, low};
}

}  // namespace

std::optional<GuardRange> start_up() {
  // Before the process holds any secret. Failing, it stops before it reads anything, so that whatever an
  // abort may leave holds nothing of the flag; the failed call says why in one line.
  if (!make_undumpable("fatal runtime error: ")) std::abort();
  open_standard_descriptors();
  ignore_broken_pipe();
  if (install_fault_handlers()) make_alternate_stack();

  const auto page_size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  if (page_size == 0) fail_fatally("assertion failed: page_size != 0");
  return main_stack_guard(page_size);
}

}  // namespace flagseal
