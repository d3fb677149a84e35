// Reading a secret typed or pasted at a terminal, for both programs: the modes taken only in the
// foreground, the echo off while it is read, and the terminal put back exactly as it was taken on every
// way out, stops and ending signals included.
#pragma once

#include <expected>
#include <string_view>

#include "os_error.hpp"
#include "text_sink.hpp"

namespace flagseal {

// What a program says at the terminal. Each text is one or more whole lines.
struct TerminalTexts {
  std::string_view program;  // the start of every line the intake writes by itself, e.g. "flagseal: "
  std::string_view prompt;   // once the echo is off
  std::string_view resumed;  // once the echo is off again after a stop, or a SIGCONT in the foreground
  int failure_status;        // the exit status when the echo cannot be turned off again after a stop
};

// The step of the intake that failed, and its error.
struct TerminalFault {
  enum class Step { ReadSettings, Foreground, Handler, EchoOff, PutBack };
  Step step;
  OsError error;
  int signal;  // Handler: the signal whose handler could not be installed; 0 otherwise
};

// What went wrong, for the program's own message: "the terminal's echo could not be turned off", "the
// handler that puts the terminal back at SIGINT could not be installed", and so on.
void put_what_failed(TextSink& out, const TerminalFault& fault) noexcept;
// What follows from it, as a clause to end the message: "nothing was read", or the remedy.
[[nodiscard]] std::string_view what_follows(TerminalFault::Step step) noexcept;

// One at a time in a process; not signal-safe. At a terminal (any failure of the question but those of a
// terminal that is there and cannot be used means none), begin() waits for the foreground (a background
// run stops by SIGTTIN, as any reader does), installs its handlers, all of them or none, takes the
// settings, sets line mode with the echo off, so that Ctrl-D ends the input whatever mode it was in, and
// writes the prompt. Until end(), every way out drops what is still arriving and puts the terminal back
// exactly as taken: an ending signal the process does not handle, then ends the process by that signal;
// a stop puts it back, and a resume in the foreground (any SIGCONT there, the one after a SIGSTOP too)
// takes it afresh and drops the unfinished line (exiting with failure_status when the echo cannot be
// turned off again). The terminal is changed only from its foreground; ignored signals stay ignored (but
// SIGCONT, which resumes the process whether ignored or not), replaced handlers are put back.
class TerminalIntake {
 public:
  // Longer than the pauses within a paste: between the blocks a terminal writes, and between the bursts
  // of one through ssh over a long round trip. In tenths of a second, as the terminal times a read.
  static constexpr int quiet_tenths = 3;
  // A stream that does not stop is cut here; a paste of a few hundred kilobytes ends well before.
  static constexpr int drain_bound_ms = 5000;

  TerminalIntake(int fd, const TerminalTexts& texts) noexcept : fd_(fd), texts_(&texts) {}
  ~TerminalIntake();
  TerminalIntake(const TerminalIntake&) = delete;
  TerminalIntake& operator=(const TerminalIntake&) = delete;

  // Whether fd is a terminal, the echo now off; or the step that failed, with nothing changed and
  // nothing to read (a background run whose SIGTTIN is ignored cannot read either: EIO).
  [[nodiscard]] std::expected<bool, TerminalFault> begin() noexcept;

  // Puts the terminal back as it was taken and the handlers as they were. drop_unread_input: what was
  // typed and not yet read is discarded with it, and so is what goes on arriving, the rest of a paste
  // longer than the terminal holds: it is read and dropped until none has come for quiet_time, for at
  // most drain_bound in all, so that none of it reaches the next reader of the terminal, the shell.
  // Nothing where fd is not a terminal. Once only; the destructor does it otherwise.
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
