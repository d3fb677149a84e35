// Typing the flag at a terminal: the echo off while it is read, the terminal put back on every way out.
#include "terminal_intake.hpp"

#include <signal.h>
#include <termios.h>

#include <array>
#include <cerrno>
#include <cstddef>

#include "descriptor.hpp"
#include "failure.hpp"

namespace flagseal {
namespace {

// Static storage, read by the handlers below. Written only while none of them is installed.
struct Terminal {
  int fd = -1;
  termios as_it_was{};
  termios echo_off{};
  std::string_view prompt;
};
constinit Terminal terminal;

constexpr std::array<int, 5> handled_signals{SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGTSTP};
constexpr std::size_t stop_index = 4;  // SIGTSTP's, put back last
static_assert(handled_signals[stop_index] == SIGTSTP);
std::array<struct sigaction, handled_signals.size()> previous_actions{};
std::array<bool, handled_signals.size()> replaced{};

// --- Signal context: these touch only the static storage above, tcsetattr, write(2), and sigaction and
// raise to end or stop the process as the signal itself would.

void put_back(const termios& settings) noexcept {
  (void)retry_on_eintr([&settings] { return tcsetattr(terminal.fd, TCSANOW, &settings); });
}

// Ignored from here on, a stop cannot hide the echo again once the terminal is put back for good.
void ignore_stops() noexcept {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  (void)sigaction(SIGTSTP, &ignore, nullptr);
}

void on_ending_signal(int signal) noexcept {
  ignore_stops();
  put_back(terminal.as_it_was);
  // SA_RESETHAND put the default action back on entry: raised again, the signal ends the process once
  // this handler returns and unblocks it.
  (void)raise(signal);
}

// As ssh and sudo do: the terminal as it was while the process is stopped, the echo off again on resume.
// SA_NODEFER leaves SIGTSTP unblocked here, so that the raise stops the process at once.
void on_stop(int /*signal*/) noexcept {
  const int saved_errno = errno;
  put_back(terminal.as_it_was);
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  struct sigaction ours {};
  (void)sigaction(SIGTSTP, &stop, &ours);
  (void)raise(SIGTSTP);  // stopped here until SIGCONT
  (void)sigaction(SIGTSTP, &ours, nullptr);
  put_back(terminal.echo_off);
  write_stderr(terminal.prompt);
  errno = saved_errno;
}

// --- Outside signal context.

void install_handlers() noexcept {
  for (std::size_t i = 0; i < handled_signals.size(); ++i) {
    struct sigaction& previous = previous_actions[i];
    if (sigaction(handled_signals[i], nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    // Zeroed, the mask is already empty: a call to sigemptyset would only be one more import to bind.
    struct sigaction action {};
    if (handled_signals[i] == SIGTSTP) {
      action.sa_handler = on_stop;
      // The read goes on after the stop: an interruption the user asked for is no read error.
      action.sa_flags = SA_RESTART | SA_NODEFER;
    } else {
      action.sa_handler = on_ending_signal;
      action.sa_flags = SA_RESETHAND;
    }
    replaced[i] = sigaction(handled_signals[i], &action, nullptr) == 0;
  }
}

void restore_handlers() noexcept {
  for (std::size_t i = 0; i < handled_signals.size(); ++i) {
    if (replaced[i]) (void)sigaction(handled_signals[i], &previous_actions[i], nullptr);
    replaced[i] = false;
  }
}

}  // namespace

TerminalIntake::TerminalIntake(int fd, std::string_view prompt) noexcept {
  termios settings{};
  if (tcgetattr(fd, &settings) != 0) return;  // not a terminal
  at_terminal_ = true;
  terminal.fd = fd;
  terminal.as_it_was = settings;
  terminal.prompt = prompt;
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  terminal.echo_off = settings;
  install_handlers();
  put_back(terminal.echo_off);
  // The prompt ends its line and nothing is echoed after it, so the cursor stays at the start of a line.
  write_stderr(prompt);
}

TerminalIntake::~TerminalIntake() {
  if (!at_terminal_) return;
  // Until its handler is put back, SIGTSTP would still reach on_stop, whose resume hides the echo again.
  if (replaced[stop_index]) ignore_stops();
  if (drop_unread_input_) {
    (void)retry_on_eintr([] { return tcsetattr(terminal.fd, TCSAFLUSH, &terminal.as_it_was); });
  } else {
    put_back(terminal.as_it_was);
  }
  restore_handlers();
}

}  // namespace flagseal
