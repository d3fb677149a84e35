// The process around the sealing run: start-up, the failure boundary, the exit clean-up, the status.
#pragma once

namespace flagseal {

// Runs main_fn inside the failure boundary, between the start-up and the exit clean-up, when the command
// line is empty (read_command_line); prints the text of --help or --version in its place, or reports a
// usage error. Returns 0 when main_fn or the print returns, 101 after a fatal failure, 2 after a usage error.
[[nodiscard]] int run_process(void (*main_fn)(), int argc, char** argv);

}  // namespace flagseal
