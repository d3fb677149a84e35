// The stack fault handler and the alternate signal stack it runs on. The handler is signal-context code.
#pragma once

#include <signal.h>

namespace flagseal {

// Handler for SIGSEGV and SIGBUS, run on the alternate stack. A fault the kernel raised in the main
// thread's guard range [start, end) reports the overflow and aborts. Any other fault restores the
// default action and returns, so the faulting instruction runs again and the signal ends the process;
// a signal sent by another process (or this one) is raised again as well, and ends it the same way.
// Signal-safe.
void on_stack_fault(int signal, siginfo_t* info, void* context) noexcept;

// Installs on_stack_fault for SIGSEGV and SIGBUS where they have their default action; true when it
// installed it for at least one, so an alternate stack is needed. Results of the calls are ignored:
// nothing here can usefully fail.
[[nodiscard]] bool install_fault_handlers() noexcept;

// Maps and registers the alternate stack unless the thread already has one: 8192 bytes, or the kernel's
// signal frame (AT_MINSIGSTKSZ) and the handler's need in whole pages where that is more. Fails fatally
// when the mapping or its guard page cannot be set up. Not signal-safe.
void make_alternate_stack();

// Exit clean-up: unregisters and unmaps the alternate stack if make_alternate_stack made one.
void release_alternate_stack() noexcept;

}  // namespace flagseal
