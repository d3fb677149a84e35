// flagseal's intake of the flag: standard input to its end, at a terminal through the terminal intake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>

#include "os_error.hpp"
#include "terminal_intake.hpp"
#include "text_sink.hpp"

namespace flagseal {

// The flag's intake, as far as it came.
struct FlagRead {
  std::size_t length;       // as read_to_end counts it: one more than the span holds is too long
  bool enter_was_the_65th;  // too long at a terminal, by the newline of an Enter
};

// Why there is no flag to seal: the read failed, or the terminal could not be taken or put back. The debug
// form is the read error's (`Os { code: 21, … }`) or a sentence on the terminal.
using StdinError = std::variant<OsError, TerminalFault>;
void write_debug(TextSink& out, const StdinError& error);

// The flag's intake: read_to_end on standard input (descriptor 0), through the process-wide reader. At a
// terminal, the terminal intake prompts on standard error and the flag is read with the echo off; once the
// terminal is put back, a line on standard error says how many bytes are sealed and whether the last is a
// newline. When the read fails or finds too much, what was typed and not read is dropped, so that none of
// it goes to the shell.
[[nodiscard]] std::expected<FlagRead, StdinError> read_stdin(std::span<std::uint8_t> out);

}  // namespace flagseal
