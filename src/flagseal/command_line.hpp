// flagseal's command line: nothing for the sealing run, --help or --version for a text, else a usage error.
#pragma once

#include <string_view>

#include "exit_status.hpp"

namespace flagseal {

struct Command {
  enum class Kind { Seal, Print, UsageError };
  Kind kind;
  std::string_view text;  // for Print, what goes to standard output; for UsageError, to standard error
};

// No argument is the sealing run; "--help" or "--version" alone is its text; anything else is a usage
// error. Reads nothing but argv.
[[nodiscard]] Command read_command_line(int argc, char** argv) noexcept;

// flagseal's entry: with no argument, main_fn under run_process; for --help or --version, the print of
// its text under run_process in main_fn's place (run_process's status); for anything else, the usage error
// on standard error under run_process, and status_usage. Only the sealing run
// reads standard input.
[[nodiscard]] int run_command_line(void (*main_fn)(), int argc, char** argv);

}  // namespace flagseal
