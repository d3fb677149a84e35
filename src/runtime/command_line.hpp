// flagseal's command line: nothing for the sealing run, --help or --version for a text, else a usage error.
#pragma once

#include <string_view>

namespace flagseal {

inline constexpr int status_usage = 2;

struct Command {
  enum class Kind { Seal, Print, UsageError };
  Kind kind;
  std::string_view text;  // for Print, what goes to standard output; for UsageError, to standard error
};

// No argument is the sealing run; "--help" or "--version" alone is its text; anything else is a usage
// error. Reads nothing but argv.
[[nodiscard]] Command read_command_line(int argc, char** argv) noexcept;

}  // namespace flagseal
