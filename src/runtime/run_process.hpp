// The process around the sealing run: start-up, the failure boundary, the exit clean-up, the status.
#pragma once

namespace flagseal {

// Runs main_fn inside the failure boundary, between the start-up and the exit clean-up.
// Returns status_success when main_fn returns, status_seal_failed after a fatal failure.
[[nodiscard]] int run_process(void (*main_fn)(), int argc, char** argv);

}  // namespace flagseal
