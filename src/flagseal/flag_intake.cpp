// flagseal's intake of the flag, and the debug form of what stops it.
#include "flag_intake.hpp"

#include <unistd.h>

#include "failure.hpp"
#include "stdin_reader.hpp"
#include "texts.hpp"
#include "wipe.hpp"

namespace flagseal {

void write_debug(TextSink& out, const StdinError& error) {
  if (const auto* read_error = std::get_if<OsError>(&error)) {
    write_debug(out, *read_error);
    return;
  }
  // The variant has two alternatives, so past the return above this one holds the terminal's
  // fault.
  const auto& fault = std::get<TerminalFault>(error);
  put_what_failed(out, fault);
  out.put(": ");
  write_display(out, fault.error);
  out.put("; ");
  out.put(what_follows(fault.step));
}

std::expected<FlagRead, StdinError> read_stdin(std::span<std::uint8_t> out) {
  TerminalIntake terminal(STDIN_FILENO, terminal_texts);
  const auto at_terminal = terminal.begin();
  if (!at_terminal) return std::unexpected(at_terminal.error());
  bool newline_beyond = false;
  const auto outcome = stdin_reader().read_to_end(out, &newline_beyond);
  // A failed read has no length to compare, so it is tested first. With a 64-byte span, 64 passes
  // and 65 is refused.
  const bool refused = !outcome || *outcome > out.size();
  // Comes before the read's own error is returned, so that a failed read also ends the intake; if
  // both fail, this fault is the one told.
  if (const auto ended = terminal.end(refused); !ended) {
    wipe(out);
    return std::unexpected(ended.error());
  }
  if (!outcome) return std::unexpected(outcome.error());
  // Without the refused test, first() could be asked for 65 bytes of 64.
  if (*at_terminal && !refused) {
    TextBuffer<96> line;
    put_what_is_sealed(line, out.first(*outcome));
    write_stderr(line.view());
  }
  // A flag that is too long still returns as a value: the caller must check the length.
  return FlagRead{*outcome, *at_terminal && refused && newline_beyond};
}

}  // namespace flagseal
