// Typing the flag at a terminal: a prompt, the echo off while it is read, and the terminal put back as
// it was on every way out, signals included.
#pragma once

#include <string_view>

namespace flagseal {

// Where fd is a terminal, writes the prompt on standard error and turns the terminal's echo off for the
// object's lifetime; its end puts the terminal's settings back exactly as they were. Meanwhile SIGINT,
// SIGQUIT, SIGTERM and SIGHUP put the terminal back and then end the process by the same signal, as
// they would have; SIGTSTP puts it back for the stop, and on resume turns the echo off again and repeats
// the prompt, except once the terminal is being put back for good (the end, an ending signal), when a
// stop is ignored. A signal the process ignores stays ignored. Elsewhere the object does nothing but ask
// whether fd is a terminal: one ioctl. One at a time in a process. Not signal-safe.
class TerminalIntake {
 public:
  TerminalIntake(int fd, std::string_view prompt) noexcept;
  ~TerminalIntake();
  TerminalIntake(const TerminalIntake&) = delete;
  TerminalIntake& operator=(const TerminalIntake&) = delete;

  // At the object's end, what was typed and not yet read is discarded with the settings put back, so
  // that it does not reach the next reader of the terminal, the shell. Nothing where fd is not a terminal.
  void drop_unread_input() noexcept { drop_unread_input_ = true; }

 private:
  bool at_terminal_ = false;
  bool drop_unread_input_ = false;
};

}  // namespace flagseal
