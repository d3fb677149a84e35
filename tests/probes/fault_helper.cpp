// Runs one start-up or fault scenario under run_process, chosen by argv[1]; startup_test runs it.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "console.hpp"
#include "failure.hpp"
#include "report_text.hpp"
#include "scenario_main.hpp"
#include "stack_fault.hpp"
#include "thread_record.hpp"

namespace {

// Keeps a pointer's target alive in the compiler's eyes.
void escape(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// Printed before each stop: no line feed, so it stays buffered and must be lost.
void print_unflushed() { flagseal::print_stdout(std::string_view("unflushed")); }

volatile unsigned depth_limit = ~0u;

// Small frames, so that the fault lands in the single guard page below the stack's limit.
[[gnu::noinline]] void recurse(unsigned depth) {
  char frame[32];
  frame[0] = static_cast<char>(depth);
  escape(frame);
  if (depth != depth_limit) recurse(depth + 1);
  escape(frame);  // the frame is live across the call: neither a tail call nor a loop
}

void overflow_stack() {
  print_unflushed();
  recurse(0);
}

void write_through_null() {
  print_unflushed();
  volatile int* volatile target = nullptr;
  *target = 1;
}

void touch_past_end_of_file() {
  const int fd = memfd_create("empty", 0);
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (page == MAP_FAILED) _exit(3);
  print_unflushed();
  *static_cast<volatile char*>(page) = 1;  // the file is empty: SIGBUS
}

// A guard range of our own choosing over two inaccessible pages: the record's range becomes the lower
// page, and the fault lands on the given page, 0 for the range's start, 1 for its end.
template <int page>
void fault_at_guard_edge() {
  const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  void* pages = mmap(nullptr, 2 * size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) _exit(3);
  flagseal::ThreadRecord record = flagseal::main_thread_record();
  const auto start = reinterpret_cast<std::uintptr_t>(pages);
  record.guard = flagseal::GuardRange{start, start + size};
  flagseal::set_main_thread_record(record);
  print_unflushed();
  *(static_cast<volatile char*>(pages) + page * size) = 1;
}

// A SIGSEGV queued by this process itself, whose address field holds the start of the real guard range.
void queue_segv_naming_the_guard() {
  const flagseal::ThreadRecord& record = flagseal::main_thread_record();
  if (!record.guard) _exit(3);
  siginfo_t info{};
  info.si_signo = SIGSEGV;
  info.si_code = SI_QUEUE;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): an address the handler only compares, never follows
  info.si_addr = reinterpret_cast<void*>(record.guard->start);
  print_unflushed();
  syscall(SYS_rt_sigqueueinfo, getpid(), SIGSEGV, &info);
  _exit(4);  // the signal is handled before the call returns: nothing gets here
}

volatile std::size_t impossible_size = flagseal::test_support::impossible_size;
volatile std::size_t near_max_size = SIZE_MAX - 3;  // rounding it up to a size class would wrap
constexpr std::align_val_t wide{64};

template <void* (*allocate)(std::size_t)>
void exhaust() {
  print_unflushed();
  escape(allocate(impossible_size));
}

void exhaust_near_max() {
  print_unflushed();
  escape(::operator new(near_max_size));
}

void* plain(std::size_t n) { return ::operator new(n); }
void* array(std::size_t n) { return ::operator new[](n); }
void* plain_nothrow(std::size_t n) { return ::operator new(n, std::nothrow); }
void* array_nothrow(std::size_t n) { return ::operator new[](n, std::nothrow); }
void* aligned(std::size_t n) { return ::operator new(n, wide); }
void* array_aligned(std::size_t n) { return ::operator new[](n, wide); }
void* aligned_nothrow(std::size_t n) { return ::operator new(n, wide, std::nothrow); }
void* array_aligned_nothrow(std::size_t n) { return ::operator new[](n, wide, std::nothrow); }

bool is_null_device(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3) &&
         (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDWR;
}

// The exit status tells which of descriptors 0-2 are /dev/null opened read-write (bits 0-2) and whether
// any descriptor above them is open (bit 3): standard error may be gone, so it cannot carry this.
void report_descriptors() {
  int bits = 0;
  for (int fd = 0; fd < 3; ++fd) bits |= is_null_device(fd) ? 1 << fd : 0;
  for (int fd = 3; fd < 64; ++fd) bits |= fcntl(fd, F_GETFD) != -1 ? 8 : 0;
  _exit(bits);
}

std::string describe_action(int signal) {
  struct sigaction action {};
  sigaction(signal, nullptr, &action);
  if (action.sa_handler == SIG_DFL) return "default";
  if (action.sa_handler == SIG_IGN) return "ignored";
  constexpr int known = SA_SIGINFO | SA_ONSTACK | SA_RESTART | SA_NODEFER | SA_RESETHAND;
  if (action.sa_sigaction == flagseal::on_stack_fault && (action.sa_flags & known) == (SA_SIGINFO | SA_ONSTACK)) {
    return "on_stack_fault";
  }
  return "other";
}

// The actions of SIGSEGV, SIGBUS and SIGPIPE and the alternate stack, on standard error.
void report_dispositions() {
  stack_t stack{};
  sigaltstack(nullptr, &stack);
  std::string text = "SIGSEGV " + describe_action(SIGSEGV) + "\nSIGBUS " + describe_action(SIGBUS) + "\nSIGPIPE " +
                     describe_action(SIGPIPE) + "\nalternate stack ";
  text += (stack.ss_flags & SS_DISABLE) != 0 ? "none" : std::to_string(stack.ss_size) + " bytes";
  text += "\n";
  flagseal::write_stderr(text);
}

[[gnu::noinline, noreturn]] void throw_runtime_error() {
  throw std::runtime_error("left a function that may not throw");
}

// The C++ runtime's own call of std::terminate: an exception leaving a function that may not throw.
// NOLINTNEXTLINE(bugprone-exception-escape): that is the scenario
[[noreturn]] void throw_through_noexcept() noexcept { throw_runtime_error(); }

using flagseal::test_support::Scenario;
constexpr Scenario scenarios[] = {
    {"terminate", [] { std::terminate(); }},
    {"throw-through-noexcept", throw_through_noexcept},
    {"overflow", overflow_stack},
    {"null-write", write_through_null},
    {"bus-error", touch_past_end_of_file},
    {"fault-at-guard-start", fault_at_guard_edge<0>},
    {"fault-at-guard-end", fault_at_guard_edge<1>},
    {"queued-segv-naming-the-guard", queue_segv_naming_the_guard},
    {"new", exhaust<plain>},
    {"new-near-max", exhaust_near_max},
    {"new[]", exhaust<array>},
    {"new-nothrow", exhaust<plain_nothrow>},
    {"new[]-nothrow", exhaust<array_nothrow>},
    {"new-aligned", exhaust<aligned>},
    {"new[]-aligned", exhaust<array_aligned>},
    {"new-aligned-nothrow", exhaust<aligned_nothrow>},
    {"new[]-aligned-nothrow", exhaust<array_aligned_nothrow>},
    {"descriptors", report_descriptors},
    {"dispositions", report_dispositions},
};

}  // namespace

int main(int argc, char** argv) { return flagseal::test_support::run_scenario(scenarios, argc, argv); }
