// The stack fault handler and the alternate signal stack it runs on.
#include "stack_fault.hpp"

#include <signal.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "failure.hpp"
#include "os_error.hpp"
#include "terminal_intake.hpp"
#include "thread_record.hpp"

namespace flagseal {
namespace {

// 8192 bytes hold the kernel's signal frame and the handler's own frames (the report's writes and the
// abort, well under the 4096 kept for them) wherever the frame is under 4096 bytes. The frame grows with
// the processor's vector state (AVX-512, AMX, SVE), and the kernel names its size in AT_MINSIGSTKSZ
// (0 where it names none): a stack that cannot hold it turns an overflow into a silent SIGSEGV.
constexpr std::size_t default_stack_size = 8192;
constexpr std::size_t handler_need = 4096;

std::size_t alternate_stack_size(std::size_t page_size) noexcept {
  const std::size_t needed = getauxval(AT_MINSIGSTKSZ) + handler_need;
  if (needed <= default_stack_size) return default_stack_size;
  return (needed + page_size - 1) / page_size * page_size;
}

// The whole mapping, guard page included, and the stack's part of it; null when start-up made none.
// Written once at start-up and once at the exit clean-up, both outside signal context.
void* alternate_mapping = nullptr;
std::size_t alternate_mapping_size = 0;
std::size_t alternate_size = 0;

}  // namespace

void on_stack_fault(int signal, siginfo_t* info, void* /*context*/) noexcept {
  const ThreadRecord& thread = main_thread_record();
  // Only a fault the kernel raised carries a fault address; a signal sent by kill, sigqueue or tgkill
  // (a code of zero or below) has other data in that field.
  const bool raised_by_kernel = info->si_code > 0;
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  if (raised_by_kernel && thread.guard && thread.guard->contains(address)) {
    write_stderr("\nthread '");
    write_stderr(thread.name != nullptr ? thread.name : "<unknown>");
    write_stderr("' has overflowed its stack\n");
    fatal_runtime_error("stack overflow");
  }
  // Not ours: with the default action back, a fault's instruction runs again and faults anew; a sent
  // signal is sent again, and stays pending until the handler returns. Either way the signal ends the
  // process as if no handler had been installed, and the terminal goes back first, if the flag was being
  // typed at one.
  put_back_terminal();
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
  if (!raised_by_kernel) raise(signal);
}

bool install_fault_handlers() noexcept {
  bool needed = false;
  for (const int signal : {SIGSEGV, SIGBUS}) {
    // A failed read leaves this zeroed, which reads as the default action.
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    // A handler or an ignore set by whoever started us is theirs to keep.
    if (action.sa_handler != SIG_DFL) continue;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    action.sa_sigaction = on_stack_fault;
    sigaction(signal, &action, nullptr);
    needed = true;
  }
  return needed;
}

void make_alternate_stack() {
  stack_t current{};
  sigaltstack(nullptr, &current);
  if ((current.ss_flags & SS_DISABLE) == 0) return;

  const auto page_size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t stack_size = alternate_stack_size(page_size);
  const std::size_t size = page_size + stack_size;
  void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) fail_with_display("failed to allocate an alternative stack", OsError::last());
  // An overflow of the handler itself then faults instead of running into whatever lies below.
  if (mprotect(mapping, page_size, PROT_NONE) != 0) {
    fail_with_display("failed to set up alternative stack guard page", OsError::last());
  }
  alternate_mapping = mapping;
  alternate_mapping_size = size;
  alternate_size = stack_size;

  stack_t stack{};
  stack.ss_sp = static_cast<char*>(mapping) + page_size;
  stack.ss_size = stack_size;
  stack.ss_flags = 0;
  sigaltstack(&stack, nullptr);
}

void release_alternate_stack() noexcept {
  if (alternate_mapping == nullptr) return;
  stack_t stack{};
  stack.ss_flags = SS_DISABLE;
  stack.ss_size = alternate_size;
  sigaltstack(&stack, nullptr);
  munmap(alternate_mapping, alternate_mapping_size);
  alternate_mapping = nullptr;
  alternate_mapping_size = 0;
  alternate_size = 0;
}

}  // namespace flagseal
