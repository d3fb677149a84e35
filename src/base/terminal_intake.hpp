// Reading a secret typed or pasted at a terminal, for both programs: the modes taken only in the
// foreground, the echo off while it is read, and the terminal put back exactly as it was taken on every
// way out, stops and ending signals included.
#pragma once

#include <expected>
#include <string_view>

#include "os_error.hpp"

namespace flagseal {

// What a program says at the terminal. Each text is one or more whole lines.
struct TerminalTexts {
  std::string_view program;  // the start of every line the intake writes by itself, e.g. "flagseal: "
  std::string_view prompt;   // once the echo is off
  std::string_view resumed;  // once the echo is off again after a stop
  int failure_status;        // the exit status when the echo cannot be turned off again after a stop
};

// The step of the intake that failed, and its error.
struct TerminalFault {
  enum class Step { ReadSettings, Foreground, EchoOff, PutBack };
  Step step;
  OsError error;
};

// What went wrong, for the program's own message: "the terminal's echo could not be turned off", and so on.
[[nodiscard]] std::string_view what_failed(TerminalFault::Step step) noexcept;
// What follows from it, as a clause to end the message: "nothing was read", or the remedy.
[[nodiscard]] std::string_view what_follows(TerminalFault::Step step) noexcept;

// One at a time in a process; not signal-safe. At a terminal, begin() waits for the foreground (a
// background run stops by SIGTTIN, as any reader does), takes the settings, sets line mode with the echo
// off, so that Ctrl-D ends the input whatever mode it was in, and writes the prompt. Until end(), every
// way out puts the terminal back exactly as taken: an ending signal the process does not handle puts it
// back and then ends the process by that signal; a stop puts it back, and a resume in the foreground
// takes it afresh (exiting with failure_status when the echo cannot be turned off again). The terminal
// is changed only from its foreground; ignored signals stay ignored, replaced handlers are put back.
class TerminalIntake {
 public:
  TerminalIntake(int fd, const TerminalTexts& texts) noexcept : fd_(fd), texts_(&texts) {}
  ~TerminalIntake();
  TerminalIntake(const TerminalIntake&) = delete;
  TerminalIntake& operator=(const TerminalIntake&) = delete;

  // Whether fd is a terminal, the echo now off; or the step that failed, with nothing changed and
  // nothing to read (a background run whose SIGTTIN is ignored cannot read either: EIO).
  [[nodiscard]] std::expected<bool, TerminalFault> begin() noexcept;

  // Puts the terminal back as it was taken and the handlers as they were. drop_unread_input: what was
  // typed and not yet read is discarded with it, so that it does not reach the next reader of the
  // terminal, the shell. Nothing where fd is not a terminal. Once only; the destructor does it otherwise.
  [[nodiscard]] std::expected<void, TerminalFault> end(bool drop_unread_input) noexcept;

 private:
  int fd_;
  const TerminalTexts* texts_;
  bool active_ = false;
};

// For a handler of the program's own that is about to end the process by its signal: puts the terminal
// back, if an intake holds it, as the intake's own handlers do. Signal-safe.
void put_back_terminal() noexcept;

}  // namespace flagseal
