// The intake at a terminal, on a pseudo-terminal of the test's own, with libc's tcgetattr and tcsetattr
// behind a seam that can fail a call or deliver a signal at the moment the intake puts the terminal back.
#include "terminal_intake.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "case_names.hpp"
#include "stack_layout.hpp"

namespace {

// Set by a test: the next tcsetattr that turns the echo on raises SIGTSTP once it is done.
bool stop_at_echo_on = false;
// Set by a test: the call of the terminal's settings (tcgetattr and tcsetattr counted together, from 1)
// that fails, with fail_error; 0 for none.
int fail_call = 0;
int fail_error = EIO;
int calls = 0;

// Set by a test: sigaction fails with EPERM for this signal, when it asks (query) or when it installs.
int refuse_signal = 0;
bool refuse_the_query = false;

bool failing_now() {
  ++calls;
  if (calls != fail_call) return false;
  errno = fail_error;
  return true;
}

}  // namespace

// The intake's calls land here, in front of libc's.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name): libc's header names them reserved.
extern "C" int tcgetattr(int fd, termios* settings) noexcept {
  using Call = int (*)(int, termios*);
  static const auto libc_tcgetattr = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "tcgetattr"));
  return failing_now() ? -1 : libc_tcgetattr(fd, settings);
}

extern "C" int tcsetattr(int fd, int action, const termios* settings) noexcept {
  using Call = int (*)(int, int, const termios*);
  static const auto libc_tcsetattr = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "tcsetattr"));
  if (failing_now()) return -1;
  const int result = libc_tcsetattr(fd, action, settings);
  if (stop_at_echo_on && (settings->c_lflag & ECHO) != 0) {
    stop_at_echo_on = false;
    (void)raise(SIGTSTP);
  }
  return result;
}

extern "C" int sigaction(int signal, const struct sigaction* action, struct sigaction* previous) noexcept {
  using Call = int (*)(int, const struct sigaction*, struct sigaction*);
  static const auto libc_sigaction = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "sigaction"));
  if (signal == refuse_signal && (action == nullptr) == refuse_the_query) {
    errno = EPERM;
    return -1;
  }
  return libc_sigaction(signal, action, previous);
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)

namespace {

using flagseal::TerminalFault;
using flagseal::TerminalIntake;
using flagseal::TerminalTexts;

constexpr TerminalTexts texts{"test: ", "prompt\n", "resumed\n", 3};

// The program's side of a new pseudo-terminal, or -1; master: the keyboard's. Not the process's
// controlling terminal, so that there is no foreground to wait for.
int open_terminal(int& master) {
  master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  const char* name = ptsname(master);
  return name == nullptr ? -1 : open(name, O_RDWR | O_NOCTTY);
}

class Terminal : public testing::Test {
 protected:
  void SetUp() override {
    fd_ = open_terminal(master_);
    if (fd_ < 0) GTEST_SKIP() << "no pseudo-terminal here";
    ASSERT_EQ(tcgetattr(fd_, &before_), 0);
    ASSERT_NE(before_.c_lflag & ECHO, 0u);
    calls = 0;
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
    if (master_ >= 0) close(master_);
  }
  [[nodiscard]] bool as_it_was() const {
    termios now{};
    return tcgetattr(fd_, &now) == 0 && now.c_lflag == before_.c_lflag && now.c_iflag == before_.c_iflag &&
           now.c_oflag == before_.c_oflag && now.c_cflag == before_.c_cflag;
  }

  int fd_ = -1;
  int master_ = -1;
  termios before_{};
};

// The lines of /proc/self/status that say which signals are ignored and which caught.
std::string dispositions() {
  std::ifstream status("/proc/self/status");
  std::string kept;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("SigIgn:") || line.starts_with("SigCgt:")) kept += line + "\n";
  }
  return kept;
}

void on_user_signal(int /*signal*/) {}

// SIGHUP ignored (nohup, `&` without job control) stays ignored, a handler of the process's own stays,
// and every action the intake replaced is as it was afterwards.
TEST_F(Terminal, SignalsIgnoredOrHandledStaySoAndEveryActionIsPutBack) {
  EXPECT_EXIT(
      {
        (void)signal(SIGHUP, SIG_IGN);
        (void)signal(SIGUSR1, on_user_signal);
        const std::string outside = dispositions();
        bool kept = false;
        {
          TerminalIntake intake(fd_, texts);
          if (intake.begin() != true) std::exit(2);
          struct sigaction hup {};
          struct sigaction usr1 {};
          struct sigaction term {};
          (void)sigaction(SIGHUP, nullptr, &hup);
          (void)sigaction(SIGUSR1, nullptr, &usr1);
          (void)sigaction(SIGTERM, nullptr, &term);
          kept = hup.sa_handler == SIG_IGN && usr1.sa_handler == on_user_signal && term.sa_handler != SIG_DFL;
          if (!intake.end(false)) std::exit(3);
        }
        std::exit(kept && dispositions() == outside ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// A terminal left in a raw mode (no line mode, no signal keys, Enter as a carriage return) is read in line
// mode with the signal keys on, so that Ctrl-D and Ctrl-C work, and is left raw again.
TEST_F(Terminal, ARawTerminalIsReadInLineModeAndLeftRaw) {
  termios raw = before_;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ISIG);
  raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
  ASSERT_EQ(tcsetattr(fd_, TCSANOW, &raw), 0);
  before_ = raw;
  TerminalIntake intake(fd_, texts);
  ASSERT_EQ(intake.begin(), true);
  termios reading{};
  ASSERT_EQ(tcgetattr(fd_, &reading), 0);
  EXPECT_EQ(reading.c_lflag & (ICANON | ISIG | ECHO), static_cast<tcflag_t>(ICANON | ISIG));
  EXPECT_NE(reading.c_iflag & ICRNL, 0u);
  EXPECT_TRUE(intake.end(false));
  EXPECT_TRUE(as_it_was());
}

// After a SIGSTOP, which no handler sees, a shell puts its own settings on the terminal and leaves them at
// `fg`: the SIGCONT that resumes the run turns the echo off again and says so.
TEST_F(Terminal, SigcontTakesTheReadingSettingsAgain) {
  EXPECT_EXIT(
      {
        TerminalIntake intake(fd_, texts);
        if (intake.begin() != true) std::exit(2);
        if (tcsetattr(fd_, TCSANOW, &before_) != 0) std::exit(3);
        (void)raise(SIGCONT);
        termios now{};
        if (tcgetattr(fd_, &now) != 0 || (now.c_lflag & ECHO) != 0) std::exit(4);
        if (!intake.end(false)) std::exit(5);
        std::exit(as_it_was() ? 0 : 6);
      },
      testing::ExitedWithCode(0), "^prompt\nresumed\n$");
}

// A paste longer than the terminal holds goes on arriving as the intake ends: blocks with pauses shorter
// than the quiet time, the last line unfinished. None of it is left for the next reader.
TEST_F(Terminal, WhatGoesOnArrivingIsDroppedWithTheUnreadInput) {
  TerminalIntake intake(fd_, texts);
  ASSERT_EQ(intake.begin(), true);
  // Two thirds of the quiet time: half of it would take such a pause for the end of the paste.
  static constexpr int pause_ms = 200;
  std::thread paste([this] {
    const std::string block(1000, 'x');
    for (int n = 0; n != 5; ++n) {
      const std::string text = block + "\necho pasted" + (n == 4 ? "" : "\n");
      EXPECT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms / 2));
  EXPECT_TRUE(intake.end(true));
  paste.join();
  EXPECT_TRUE(as_it_was());
  const int flags = fcntl(fd_, F_GETFL);
  ASSERT_EQ(fcntl(fd_, F_SETFL, flags | O_NONBLOCK), 0);
  char left = 0;
  EXPECT_EQ(read(fd_, &left, 1), -1) << "left for the next reader: " << left;
  EXPECT_EQ(errno, EAGAIN);
}

// Input that never stops (a key held down) holds the end up no longer than the bound: the put-back comes
// then, what was still arriving dropped with it.
TEST_F(Terminal, InputThatNeverStopsIsDroppedUntilTheBound) {
  TerminalIntake intake(fd_, texts);
  ASSERT_EQ(intake.begin(), true);
  std::atomic<bool> done{false};
  std::thread typing([this, &done] {
    while (!done) {
      if (write(master_, "y\n", 2) != 2) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(intake.end(true));
  const auto waited = std::chrono::steady_clock::now() - start;
  done = true;
  typing.join();
  EXPECT_GE(waited, std::chrono::seconds(5));
  // And not much after: each read there returns within the 10 ms between the keys.
  EXPECT_LT(waited, std::chrono::milliseconds(5500));
  EXPECT_TRUE(as_it_was());
}

// Once none has come for the quiet time, the drop is over: a line typed twice that time after the paste is
// the next reader's, as type-ahead is.
TEST_F(Terminal, WhatIsTypedWellAfterThePasteIsLeftForTheNextReader) {
  TerminalIntake intake(fd_, texts);
  ASSERT_EQ(intake.begin(), true);
  static constexpr std::string_view typed = "typed after\n";
  std::thread typing([this] {
    EXPECT_EQ(write(master_, "pasted\n", 7), 7);
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(write(master_, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  });
  EXPECT_TRUE(intake.end(true));
  typing.join();
  EXPECT_TRUE(as_it_was());
  const int flags = fcntl(fd_, F_GETFL);
  ASSERT_EQ(fcntl(fd_, F_SETFL, flags | O_NONBLOCK), 0);
  std::array<char, 64> left{};
  const ssize_t n = read(fd_, left.data(), left.size());
  EXPECT_EQ(std::string_view(left.data(), n < 0 ? 0 : static_cast<std::size_t>(n)), typed);
}

// A SIGSTOP while the end drops what arrives, and the shell's own settings put back meanwhile: resumed, the
// drop goes on in its own settings and ends, not waiting for a line with the echo on.
TEST_F(Terminal, AStopWhileWhatArrivesIsDroppedDoesNotHoldTheEndUp) {
  TerminalIntake intake(fd_, texts);
  ASSERT_EQ(intake.begin(), true);
  std::atomic<bool> ended{false};
  bool had_to_unblock = false;
  const pthread_t reader = pthread_self();
  std::thread shell([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(tcsetattr(fd_, TCSANOW, &before_), 0);
    EXPECT_EQ(pthread_kill(reader, SIGCONT), 0);
    // Ten times the quiet time for the end to come by itself.
    for (int n = 0; n != 300 && !ended; ++n) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A line now and then lets a read that waits for one go on to the bound.
    for (; !ended; std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      had_to_unblock = true;
      EXPECT_EQ(write(master_, "\n", 1), 1);
    }
  });
  EXPECT_TRUE(intake.end(true));
  ended = true;
  shell.join();
  EXPECT_FALSE(had_to_unblock) << "the end waited for a line";
  EXPECT_TRUE(as_it_was());
}

struct RefusedCase {
  const char* name;
  int signal;
  bool query;  // the question refused, not the change
  const char* said;
};

class TerminalHandlerRefused : public Terminal, public testing::WithParamInterface<RefusedCase> {};

// A handler that cannot be installed, or a signal whose action cannot even be asked: none stays
// installed, the terminal is untouched, and the fault names the signal.
TEST_P(TerminalHandlerRefused, StopsTheIntakeBeforeTheTerminalIsTouched) {
  const RefusedCase& c = GetParam();
  const std::string outside = dispositions();
  refuse_signal = c.signal == 0 ? SIGRTMIN + 1 : c.signal;
  refuse_the_query = c.query;
  const int calls_before = calls;
  std::expected<bool, TerminalFault> begun;
  {
    TerminalIntake intake(fd_, texts);
    begun = intake.begin();
  }
  refuse_signal = 0;
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().step, TerminalFault::Step::Handler);
  EXPECT_EQ(begun.error().error.code, EPERM);
  flagseal::TextBuffer<160> what;
  flagseal::put_what_failed(what, begun.error());
  EXPECT_EQ(what.view(), c.said);
  EXPECT_EQ(dispositions(), outside);
  // The question whether fd is a terminal, and nothing of its settings after it.
  EXPECT_EQ(calls - calls_before, 1);
  EXPECT_TRUE(as_it_was());
}

INSTANTIATE_TEST_SUITE_P(
    Signals, TerminalHandlerRefused,
    testing::Values(RefusedCase{"SigintAsked", SIGINT, true,
                                "the handler that puts the terminal back at SIGINT could not be installed"},
                    RefusedCase{"SigintInstalled", SIGINT, false,
                                "the handler that puts the terminal back at SIGINT could not be installed"},
                    RefusedCase{"SigcontInstalled", SIGCONT, false,
                                "the handler that puts the terminal back at SIGCONT could not be installed"},
                    // 0: SIGRTMIN + 1, which is no constant.
                    RefusedCase{"RealTimeInstalled", 0, false,
                                "the handler that puts the terminal back at SIGRTMIN+1 could not be installed"}),
    flagseal::test_support::ByName{});

struct NotATerminalCase {
  const char* name;
  const char* path;  // nullptr: a descriptor that is not open
};

class NotATerminal : public testing::TestWithParam<NotATerminalCase> {};

// Every answer of a descriptor that is no terminal, ENOTTY or another (EINVAL from /dev/urandom): nothing to
// do, and the read says what the input is.
TEST_P(NotATerminal, IsNoTerminalAndIsLeftAlone) {
  const int fd = GetParam().path == nullptr ? 1000 : open(GetParam().path, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  TerminalIntake intake(fd, texts);
  EXPECT_EQ(intake.begin(), false);
  EXPECT_TRUE(intake.end(true));
  if (GetParam().path != nullptr) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, NotATerminal,
                         testing::Values(NotATerminalCase{"DevNull", "/dev/null"},
                                         NotATerminalCase{"DevUrandom", "/dev/urandom"},
                                         NotATerminalCase{"ARegularFile", "/proc/self/status"},
                                         NotATerminalCase{"NotOpen", nullptr}),
                         flagseal::test_support::ByName{});

struct FailCase {
  const char* name;
  int call;  // which call of the settings fails
  bool begins;
  TerminalFault::Step step;
};

class TerminalCallFailing : public Terminal, public testing::WithParamInterface<FailCase> {};

// Each call of the terminal's settings failing in turn: the step that says so, and the terminal as it was
// wherever it could be put back; nothing is silent.
TEST_P(TerminalCallFailing, SaysWhichStepFailedAndLeavesTheTerminalAsItWas) {
  const FailCase& c = GetParam();
  fail_call = c.call;
  TerminalIntake intake(fd_, texts);
  const auto begun = intake.begin();
  const auto ended = intake.end(false);
  fail_call = 0;
  if (c.begins) {
    ASSERT_EQ(begun, true);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().step, c.step);
    EXPECT_EQ(ended.error().error.code, EIO);
    termios now{};
    ASSERT_EQ(tcgetattr(fd_, &now), 0);
    EXPECT_EQ(now.c_lflag & ECHO, 0u) << "the put-back failed, yet the echo is on";
    ASSERT_EQ(tcsetattr(fd_, TCSANOW, &before_), 0);
  } else {
    ASSERT_FALSE(begun);
    EXPECT_EQ(begun.error().step, c.step);
    EXPECT_EQ(begun.error().error.code, EIO);
    EXPECT_TRUE(as_it_was());
  }
}

INSTANTIATE_TEST_SUITE_P(EachCall, TerminalCallFailing,
                         testing::Values(FailCase{"AskingWhetherATerminal", 1, false,
                                                  TerminalFault::Step::ReadSettings},
                                         FailCase{"TakingTheSettings", 2, false, TerminalFault::Step::ReadSettings},
                                         FailCase{"TurningTheEchoOff", 3, false, TerminalFault::Step::EchoOff},
                                         FailCase{"PuttingBack", 4, true, TerminalFault::Step::PutBack}),
                         flagseal::test_support::ByName{});

// While the end drops what arrives, the terminal hands over each byte as it comes, or nothing once none has
// come for three tenths of a second (min 0, time 3, as stty shows them), the echo off, and no key acts: a
// Ctrl-C, Ctrl-Z or Ctrl-S in the rest of a paste is dropped like the rest.
TEST_F(Terminal, WhatArrivesIsDroppedAsItComesUntilThreeTenthsPassWithoutAnyAndNoKeyActs) {
  TerminalIntake intake(fd_, texts);
  ASSERT_EQ(intake.begin(), true);
  std::atomic<bool> ended{false};
  termios seen{};
  bool found = false;
  std::thread watch([&] {
    for (termios now{}; !ended && !found;) {
      if (tcgetattr(fd_, &now) == 0 && (now.c_lflag & ICANON) == 0) {
        seen = now;
        found = true;
      }
    }
  });
  EXPECT_TRUE(intake.end(true));
  ended = true;
  watch.join();
  ASSERT_TRUE(found) << "the end dropped nothing without line mode";
  EXPECT_EQ(seen.c_cc[VMIN], 0);
  EXPECT_EQ(seen.c_cc[VTIME], 3);
  EXPECT_EQ(seen.c_lflag & (ECHO | ISIG), 0u);
  EXPECT_EQ(seen.c_iflag & IXON, 0u);
  EXPECT_TRUE(as_it_was());
}

// Which answers to the question whether fd is a terminal mean one that is there and cannot be used: hung
// up (EIO), or the question refused (EPERM, EACCES, as from an outer filter). Every other answer is none:
// nothing to do, and the read says what the input is.
TEST_F(Terminal, OnlyAHangUpOrARefusalOfTheQuestionIsATerminalThatCannotBeUsed) {
  for (int error = 1; error <= EHWPOISON; ++error) {
    const char* name = strerrorname_np(error);
    SCOPED_TRACE(std::to_string(error) + " " + (name == nullptr ? "(unnamed)" : name));
    fail_call = calls + 1;
    fail_error = error;
    TerminalIntake intake(fd_, texts);
    const auto begun = intake.begin();
    fail_call = 0;
    fail_error = EIO;
    if (error == EIO || error == EPERM || error == EACCES) {
      ASSERT_FALSE(begun);
      EXPECT_EQ(begun.error().step, TerminalFault::Step::ReadSettings);
      EXPECT_EQ(begun.error().error.code, error);
    } else {
      EXPECT_EQ(begun, false);
    }
    EXPECT_TRUE(intake.end(true));
    EXPECT_TRUE(as_it_was());
  }
}

// In signal context too, a change that fails is said: the put-back as a signal ends the run, and taking the
// terminal again on resume, after which nothing more is read. In a session of its own the process group
// is orphaned, so a stop is discarded and the handler resumes at once.
TEST_F(Terminal, APutBackFailingAsASignalEndsTheRunIsSaid) {
  EXPECT_EXIT(
      {
        TerminalIntake intake(fd_, texts);
        if (intake.begin() != true) std::exit(2);
        fail_call = calls + 2;  // the handler's put-back, after the settings it drains the input with
        (void)raise(SIGTERM);
        std::exit(3);
      },
      testing::KilledBySignal(SIGTERM),
      "^prompt\ntest: the terminal's settings could not be put back: \"stty sane\" restores them\n$");
}

TEST_F(Terminal, TakingTheTerminalAgainFailingOnResumeIsSaidAndEndsTheRun) {
  EXPECT_EXIT(
      {
        (void)setsid();
        TerminalIntake intake(fd_, texts);
        if (intake.begin() != true) std::exit(2);
        fail_call = calls + 2;  // after the put-back for the stop, the read of the settings on resume
        (void)raise(SIGTSTP);
        std::exit(4);
      },
      testing::ExitedWithCode(texts.failure_status),
      "^prompt\ntest: the terminal's echo could not be turned off again after the stop: nothing more was read\n$");
  EXPECT_TRUE(as_it_was());
}

// Every signal whose default action ends the process, and that can be caught, puts the terminal back
// before the process ends by it.
class TerminalEndingSignal : public Terminal, public testing::WithParamInterface<int> {};

// AddressSanitizer handles the fault signals itself, and the intake leaves a handler of the process's own
// alone.
TEST_P(TerminalEndingSignal, PutsTheTerminalBackAndEndsTheProcessByTheSameSignal) {
  const int sent = GetParam();
  if (flagseal::test_support::under_address_sanitizer && (sent == SIGSEGV || sent == SIGBUS || sent == SIGFPE)) {
    GTEST_SKIP() << "the sanitizer's own handler takes this signal";
  }
  EXPECT_EXIT(
      {
        TerminalIntake intake(fd_, texts);
        if (intake.begin() != true) std::exit(2);
        (void)raise(sent);
        std::exit(3);
      },
      testing::KilledBySignal(sent), "");
  EXPECT_TRUE(as_it_was());
}

INSTANTIATE_TEST_SUITE_P(Signals, TerminalEndingSignal,
                         testing::Values(SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1,
                                         SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ,
                                         SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS, SIGRTMIN, SIGRTMAX),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param) != nullptr ? sigabbrev_np(info.param) : "RT") +
                                  std::to_string(info.param);
                         });

struct EndCase {
  const char* name;
  bool drop_unread_input;
};

class TerminalIntakeEnd : public Terminal, public testing::WithParamInterface<EndCase> {};

// Ctrl-Z as the intake ends, just after the terminal is put back: nothing may turn the echo off again.
// In a session of its own the process group is orphaned, so the stop itself is discarded and the test
// goes on at once.
TEST_P(TerminalIntakeEnd, AStopWhileThePutBackEndsLeavesTheTerminalAsItWas) {
  EXPECT_EXIT(
      {
        (void)setsid();
        {
          TerminalIntake intake(fd_, texts);
          if (intake.begin() != true) std::exit(2);
          stop_at_echo_on = true;
          if (!intake.end(GetParam().drop_unread_input)) std::exit(3);
        }
        std::exit(!stop_at_echo_on && as_it_was() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Ends, TerminalIntakeEnd,
                         testing::Values(EndCase{"AtTheEndOfInput", false}, EndCase{"DroppingUnreadInput", true}),
                         flagseal::test_support::ByName{});

}  // namespace
