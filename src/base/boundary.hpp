// The failure boundary: what a fatal failure raises to unwind the run, and run_guarded, which catches it.
#pragma once

namespace flagseal {

// Runs fn inside a failure boundary: true when it returns, false when a fatal failure raised inside it
// has been reported and unwound back here, releasing on the way what fn owned. Any other exception
// passes through unchanged.
[[nodiscard]] bool run_guarded(void (*fn)());

// Unwinds from a fatal failure, already reported, to the innermost run_guarded, releasing on the way
// what the frames between own. Needs no memory. Without a boundary to reach, or when the unwinder fails,
// ends the process with the fatal runtime error "failed to initiate panic, error N".
[[noreturn]] void unwind_to_boundary();

}  // namespace flagseal
