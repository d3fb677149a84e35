// Reading at a terminal: the modes taken in the foreground only, the echo off while the secret is read,
// the terminal put back on every way out.
#include "terminal_intake.hpp"

#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>

#include "descriptor.hpp"
#include "wipe.hpp"

namespace flagseal {

void put_what_failed(TextSink& out, const TerminalFault& fault) noexcept {
  switch (fault.step) {
    case TerminalFault::Step::ReadSettings:
      return out.put("the terminal's settings could not be read, so its echo could not be turned off");
    case TerminalFault::Step::Foreground: return out.put("the terminal could not be read from the background");
    case TerminalFault::Step::Handler: {
      out.put("the handler that puts the terminal back at SIG");
      // The C library names the signals it numbers; the real-time ones go by their place after SIGRTMIN.
      if (const char* name = sigabbrev_np(fault.signal); name != nullptr) {
        out.put(name);
      } else {
        out.put("RTMIN+");
        out.put_decimal(static_cast<unsigned>(fault.signal - SIGRTMIN));
      }
      return out.put(" could not be installed");
    }
    case TerminalFault::Step::EchoOff: return out.put("the terminal's echo could not be turned off");
    case TerminalFault::Step::PutBack: break;
  }
  out.put("the terminal's settings could not be put back");
}

std::string_view what_follows(TerminalFault::Step step) noexcept {
  return step == TerminalFault::Step::PutBack ? "\"stty sane\" restores them" : "nothing was read";
}

namespace {

// Static storage, shared with the handlers below. fd and texts are written only while none of them is
// installed; the settings by whichever side takes the terminal, the other being stopped or waiting.
struct Terminal {
  int fd = -1;
  const TerminalTexts* texts = nullptr;
  termios taken{};                  // as the terminal was: what every way out puts back
  termios reading{};                // what the intake reads with
  termios draining{};               // what the end reads with, to drop what is still arriving
  std::atomic<bool> holds{false};   // the terminal may be in other settings: `taken` is to be put back
  std::atomic<bool> wanted{false};  // between begin and end: a resume in the foreground takes it again
  std::atomic<bool> drains{false};  // while the end drops what arrives: a resume sets `draining` again
};
constinit Terminal terminal;

constexpr int ctrl_d = 4;

std::array<struct sigaction, NSIG> previous_actions{};
std::array<bool, NSIG> replaced{};

bool is_stop(int signal) noexcept { return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU; }

// Signals whose default action is neither to end the process nor to stop it (but SIGCONT, which ends a
// stop), and those no handler can take.
bool left_alone(int signal) noexcept {
  return signal == SIGKILL || signal == SIGSTOP || signal == SIGCHLD || signal == SIGURG || signal == SIGWINCH;
}

// The C library keeps the signals between the kernel's first real-time one and its own SIGRTMIN for
// itself, and refuses any question about them.
bool the_libraries_own(int signal) noexcept { return signal >= __SIGRTMIN && signal < SIGRTMIN; }

// --- Signal-safe: these touch only the static storage above, the terminal's ioctls and write(2).

// The program's name, then the text.
void write_line(std::string_view text) noexcept {
  (void)write_all(&::write, STDERR_FILENO, terminal.texts->program);
  (void)write_all(&::write, STDERR_FILENO, text);
}

// The terminal is the process's to change: it is in the terminal's foreground, or the terminal is not its
// controlling one, where there is no foreground to be in.
bool ours_to_change() noexcept {
  const int saved_errno = errno;
  const pid_t group = tcgetpgrp(terminal.fd);
  errno = saved_errno;
  return group == -1 || group == getpgrp();
}

termios for_reading(termios settings) noexcept {
  settings.c_lflag |= ICANON | ISIG;
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  // Enter ends a line as a newline, whatever a raw mode made of it.
  settings.c_iflag |= ICRNL;
  settings.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR);
  if (settings.c_cc[VEOF] == _POSIX_VDISABLE) settings.c_cc[VEOF] = ctrl_d;
  return settings;
}

// Each flag bit and control character that differs between `set` and `now`, as in `now`; the rest as in
// `taken`.
termios with_changes(termios taken, const termios& set, const termios& now) noexcept {
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the three settings, in the order of the name
  const auto merged = [](tcflag_t was, tcflag_t set_to, tcflag_t found) {
    const tcflag_t changed = set_to ^ found;
    return (was & ~changed) | (found & changed);
  };
  taken.c_iflag = merged(taken.c_iflag, set.c_iflag, now.c_iflag);
  taken.c_oflag = merged(taken.c_oflag, set.c_oflag, now.c_oflag);
  taken.c_cflag = merged(taken.c_cflag, set.c_cflag, now.c_cflag);
  taken.c_lflag = merged(taken.c_lflag, set.c_lflag, now.c_lflag);
  for (std::size_t i = 0; i != NCCS; ++i) {
    if (now.c_cc[i] != set.c_cc[i]) taken.c_cc[i] = now.c_cc[i];
  }
  return taken;
}

// The reading settings on the terminal: taken afresh from the terminal as it is once they were put back.
// Where they never were (a SIGSTOP, which no handler sees), what changed on the terminal meanwhile is a
// shell's: its own settings put back, or one it changed on top of the reading settings. That change is
// kept, in what is put back too, as after a stop that put them back. action: TCSAFLUSH drops the
// unfinished line with the change. False, with the failed step and errno set, when the terminal is not
// changed.
bool take(TerminalFault::Step& failed, int action) noexcept {
  const bool afresh = !terminal.holds;
  termios now{};
  if (tcgetattr(terminal.fd, &now) != 0) {
    failed = TerminalFault::Step::ReadSettings;
    return false;
  }
  // Held, they are put back by whichever signal comes, in the middle of this too: each as taken or as changed.
  terminal.taken = afresh ? now : with_changes(terminal.taken, terminal.reading, now);
  terminal.reading = for_reading(terminal.taken);
  // Before the change, so that a signal in the middle of it puts back what was there.
  terminal.holds = true;
  // tcsetattr fails only where it changed nothing.
  if (retry_on_eintr([action] { return tcsetattr(terminal.fd, action, &terminal.reading); }) != 0) {
    // Settings never put back are still to be put back.
    if (afresh) terminal.holds = false;
    failed = TerminalFault::Step::EchoOff;
    return false;
  }
  return true;
}

// 0, or -1 with errno set.
int put_back(int action) noexcept {
  if (!terminal.holds) return 0;
  const int result = retry_on_eintr([action] { return tcsetattr(terminal.fd, action, &terminal.taken); });
  if (result == 0) terminal.holds = false;
  return result;
}

constexpr std::string_view not_put_back =
    "the terminal's settings could not be put back: \"stty sane\" restores them\n";

long milliseconds_since(const timespec& start) noexcept {
  timespec now{};
  (void)clock_gettime(CLOCK_MONOTONIC, &now);
  // Whole nanoseconds first: a second boundary crossed leaves a negative difference in tv_nsec, which
  // divided alone would round the time up.
  const long long nanoseconds =
      static_cast<long long>(now.tv_sec - start.tv_sec) * 1'000'000'000 + (now.tv_nsec - start.tv_nsec);
  return static_cast<long>(nanoseconds / 1'000'000);
}

// Reads and drops what the terminal holds and what goes on arriving, until none has come for the quiet
// time or the bound is reached: the kernel holds only a few kilobytes of a paste, and the terminal sends
// the rest as the reader takes it in. Without line mode, a read returns any byte as it comes, or nothing
// once the quiet time has passed without one; without the signal keys, a Ctrl-C or Ctrl-Z inside the
// paste is dropped like the rest. The terminal stays in these settings, the echo off, for the put-back.
void drain() noexcept {
  termios& draining = terminal.draining;
  draining = terminal.reading;
  draining.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG | IEXTEN);
  draining.c_iflag &= ~static_cast<tcflag_t>(IXON);
  draining.c_cc[VMIN] = 0;
  draining.c_cc[VTIME] = TerminalIntake::quiet_tenths;
  terminal.drains = true;
  if (retry_on_eintr([] { return tcsetattr(terminal.fd, TCSANOW, &terminal.draining); }) == 0) {
    timespec start{};
    (void)clock_gettime(CLOCK_MONOTONIC, &start);
    // Not on the stack: an ending signal drops what arrives from its handler, on the alternate stack,
    // which has room for little more than the kernel's frame. One intake at a time shares it.
    static std::array<char, 4096> dropped;
    while (::read(terminal.fd, dropped.data(), dropped.size()) > 0 &&
           milliseconds_since(start) < TerminalIntake::drain_bound_ms) {
    }
    wipe(std::span(dropped));
  }
  terminal.drains = false;
}

// Resumed in the foreground while the end drops what arrives: its settings again, so that the read in
// progress does not wait for a line with the echo on. Nothing is said: nothing more is asked for.
void drain_again() noexcept {
  terminal.holds = true;
  if (retry_on_eintr([] { return tcsetattr(terminal.fd, TCSANOW, &terminal.draining); }) != 0) terminal.holds = false;
}

// drop: what is still arriving is read and dropped first, and the rest with the put-back.
int put_back_dropping(bool drop) noexcept {
  if (drop && terminal.holds) drain();
  return put_back(drop ? TCSAFLUSH : TCSANOW);
}

void put_back_for_good() noexcept {
  terminal.wanted = false;
  if (terminal.holds && ours_to_change() && put_back_dropping(true) != 0) write_line(not_put_back);
}

// The reading settings again, in the foreground, the unfinished line dropped; or the run ends.
void take_again() noexcept {
  if (TerminalFault::Step failed{}; !take(failed, TCSAFLUSH)) {
    write_line("the terminal's echo could not be turned off again after the stop: nothing more was read\n");
    _exit(terminal.texts->failure_status);
  }
  (void)write_all(&::write, STDERR_FILENO, terminal.texts->resumed);
}

void on_ending_signal(int signal) noexcept {
  put_back_for_good();
  // SA_RESETHAND put the default action back on entry, and the signal is blocked here: raised again, it
  // ends the process as soon as this handler returns.
  (void)raise(signal);
}

// As any reader of a terminal: the terminal as it was while the process is stopped, and in the foreground
// again, the reading settings again. SA_NODEFER leaves the signal unblocked here, so that the raise stops
// the process at once; an ending signal that comes meanwhile is handled as ever.
void on_stop(int signal) noexcept {
  const int saved_errno = errno;
  // In the background, the terminal is another job's (stopped by SIGSTOP, then `bg`): left as it is. In
  // the foreground, the unfinished line goes with the stop, as Ctrl-Z drops it, so that whoever reads the
  // terminal meanwhile (the shell) does not get it.
  if (terminal.holds && ours_to_change()) (void)put_back(TCSAFLUSH);
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  struct sigaction ours {};
  (void)sigaction(signal, &stop, &ours);
  (void)raise(signal);  // stopped here until SIGCONT, whose handler takes the terminal again
  (void)sigaction(signal, &ours, nullptr);
  // A stop the kernel discarded (an orphaned process group) has no SIGCONT: taken again here. Resumed in
  // the background, the next read stops the process again, by SIGTTIN.
  if (!terminal.holds && ours_to_change()) {
    if (terminal.wanted) take_again();
    if (terminal.drains) drain_again();
  }
  errno = saved_errno;
}

// After any stop, this one's or a SIGSTOP's, which no handler sees and after which a shell puts its own
// settings on the terminal: the reading settings again in the foreground, as they were taken. In the
// background, the next read stops the process by SIGTTIN, and its SIGCONT comes here again.
void on_continue(int /*signal*/) noexcept {
  const int saved_errno = errno;
  if (ours_to_change()) {
    if (terminal.wanted) take_again();
    if (terminal.drains) drain_again();
  }
  errno = saved_errno;
}

// --- Outside signal context.

void restore_handlers() noexcept;

// Every handler, or none and the signal whose handler could not be installed.
std::expected<void, TerminalFault> install_handlers() noexcept {
  for (int signal = 1; signal < NSIG; ++signal) {
    if (left_alone(signal) || the_libraries_own(signal)) continue;
    struct sigaction& previous = previous_actions[static_cast<std::size_t>(signal)];
    if (sigaction(signal, nullptr, &previous) != 0) {
      const OsError error = OsError{errno};
      restore_handlers();
      return std::unexpected(TerminalFault{TerminalFault::Step::Handler, error, signal});
    }
    // A signal ignored, or handled by the program itself, stays so; but an ignored SIGCONT, which resumes
    // the process all the same, after a SIGSTOP too: the terminal is still to be taken again then.
    const bool by_default = (previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_DFL;
    const bool ignored = (previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN;
    if (!by_default && (signal != SIGCONT || !ignored)) continue;
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    if (signal == SIGCONT) {
      action.sa_handler = on_continue;
      action.sa_flags = SA_RESTART;
    } else if (is_stop(signal)) {
      action.sa_handler = on_stop;
      // The read goes on after the stop: an interruption the user asked for is no read error.
      action.sa_flags = SA_RESTART | SA_NODEFER;
    } else {
      action.sa_handler = on_ending_signal;
      action.sa_flags = SA_RESETHAND;
      // The full set: no other signal cuts the put-back short.
      sigfillset(&action.sa_mask);
    }
    if (sigaction(signal, &action, nullptr) != 0) {
      const OsError error = OsError{errno};
      restore_handlers();
      return std::unexpected(TerminalFault{TerminalFault::Step::Handler, error, signal});
    }
    replaced[static_cast<std::size_t>(signal)] = true;
  }
  return {};
}

void restore_handlers() noexcept {
  for (int signal = 1; signal < NSIG; ++signal) {
    const auto i = static_cast<std::size_t>(signal);
    if (replaced[i]) (void)sigaction(signal, &previous_actions[i], nullptr);
    replaced[i] = false;
  }
}

}  // namespace

std::expected<bool, TerminalFault> TerminalIntake::begin() noexcept {
  termios settings{};
  if (tcgetattr(fd_, &settings) != 0) {
    // A terminal that is there but cannot be used: hung up (EIO), or the question refused. Any other
    // answer is that of a descriptor that is no terminal (ENOTTY, EINVAL from a device such as
    // /dev/urandom), or of no descriptor at all (EBADF), which the read reports.
    if (errno == EIO || errno == EPERM || errno == EACCES) {
      return std::unexpected(TerminalFault{TerminalFault::Step::ReadSettings, OsError{errno}, 0});
    }
    return false;
  }
  // A read asking for nothing meets the job control any read does: in the background it stops the
  // process by SIGTTIN until it is in the foreground, and fails with EIO where it cannot be (SIGTTIN
  // ignored, or no shell left to bring it there).
  std::array<char, 1> none{};
  if (retry_on_eintr([this, &none] { return ::read(fd_, none.data(), 0); }) != 0) {
    return std::unexpected(TerminalFault{TerminalFault::Step::Foreground, OsError{errno}, 0});
  }
  terminal.fd = fd_;
  terminal.texts = texts_;
  terminal.holds = false;
  // Before the echo is touched: a signal that no handler would catch would leave it off.
  if (auto installed = install_handlers(); !installed) return std::unexpected(installed.error());
  terminal.wanted = true;
  if (TerminalFault::Step failed{}; !take(failed, TCSANOW)) {
    const OsError error = OsError{errno};
    terminal.wanted = false;
    restore_handlers();
    return std::unexpected(TerminalFault{failed, error, 0});
  }
  active_ = true;
  // The prompt ends its line and nothing is echoed after it, so the cursor stays at the start of a line.
  (void)write_all(&::write, STDERR_FILENO, texts_->prompt);
  return true;
}

std::expected<void, TerminalFault> TerminalIntake::end(bool drop_unread_input) noexcept {
  if (!active_) return {};
  active_ = false;
  // From here a stop puts the terminal back and a resume leaves it so. In the background, the put-back
  // below stops the process by SIGTTOU and is done once it is in the foreground again.
  terminal.wanted = false;
  const int result = put_back_dropping(drop_unread_input);
  const OsError error = OsError{errno};
  restore_handlers();
  if (result != 0) return std::unexpected(TerminalFault{TerminalFault::Step::PutBack, error, 0});
  return {};
}

TerminalIntake::~TerminalIntake() { (void)end(true); }

void put_back_terminal() noexcept {
  const int saved_errno = errno;
  put_back_for_good();
  errno = saved_errno;
}

}  // namespace flagseal
