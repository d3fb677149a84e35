// Process start-up: valid standard descriptors, SIGPIPE and SIGXFSZ ignored, fault handlers, the main
// stack's guard.
#pragma once

#include <optional>

#include "thread_record.hpp"

namespace flagseal {

// Runs once, before anything else. In order: makes the process non-dumpable with a core limit of 0 (no
// core file, and no other process of the user may trace it or read its memory), makes descriptors 0-2
// valid (closed ones become /dev/null), ignores SIGPIPE and SIGXFSZ, installs on_stack_fault for SIGSEGV
// and SIGBUS where they have their default action, makes the alternate signal stack, and works out the
// main stack's guard range. The first three steps end the process themselves when they fail (abort: after
// one line "fatal runtime error: cannot make the process non-dumpable: ..." for the first; or the fatal
// runtime error "assertion failed: ..."); the later ones call fail_fatally. Returns the guard range, or
// nullopt when the thread's stack cannot be found. Not signal-safe.
[[nodiscard]] std::optional<GuardRange> start_up();

}  // namespace flagseal
