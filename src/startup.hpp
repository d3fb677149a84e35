// Process start-up, the alternate signal stack, the stack fault handler and the memory-exhaustion stop.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <optional>

namespace flagseal {

// Where the kernel's limit for the main stack faults: [start, end).
struct GuardRange {
  std::uintptr_t start;
  std::uintptr_t end;
};

// Runs once, before anything else. In order: makes descriptors 0-2 valid (closed ones become
// /dev/null), ignores SIGPIPE, installs on_stack_fault for SIGSEGV and SIGBUS where they have their
// default action, makes the alternate signal stack, and works out the main stack's guard range.
// The first two steps end the process themselves when they fail (abort, or the fatal runtime error
// "assertion failed: ..."); the later ones call fail_fatally. Returns the guard range, or nullopt
// when the thread's stack cannot be found. Not signal-safe.
[[nodiscard]] std::optional<GuardRange> start_up();

// Exit clean-up: unregisters and unmaps the alternate stack if start_up made one. Not signal-safe.
void release_alternate_stack() noexcept;

// Handler for SIGSEGV and SIGBUS, run on the alternate stack. A fault in the main thread's guard range
// reports the overflow and aborts; any other fault restores the default action and returns, so the
// faulting instruction runs again and the signal ends the process. Signal-safe.
void on_stack_fault(int signal, siginfo_t* info, void* context) noexcept;

// "memory allocation of <size> bytes failed\n" on descriptor 2, then abort. Formats without allocating.
// Defined with the replaced allocation functions, which call it on every failed request. Signal-safe.
[[noreturn]] void on_memory_exhausted(std::size_t size) noexcept;

namespace detail {
// Start-up's fault handlers: true when on_stack_fault was installed for at least one signal, so an
// alternate stack is needed. Results of the calls are ignored: nothing here can usefully fail.
[[nodiscard]] bool install_fault_handlers() noexcept;
// Maps and registers the alternate stack unless the thread already has one; fails fatally when the
// mapping or its guard page cannot be set up.
void make_alternate_stack();
}  // namespace detail

}  // namespace flagseal
