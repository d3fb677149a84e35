// The process around the sealing run: start-up, the failure boundary, the exit clean-up, the status.
#pragma once

namespace flagseal {

// Runs main_fn inside the failure boundary, between the start-up and the exit clean-up.
// Returns 0 when main_fn returns, 101 after a fatal failure.
[[nodiscard]] int run_process(void (*main_fn)(), int argc, char** argv);

}  // namespace flagseal
