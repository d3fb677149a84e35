// The intake at a terminal, on a pseudo-terminal of the test's own, with libc's tcsetattr behind a seam
// that can deliver a signal at the moment the intake puts the terminal back.
#include "terminal_intake.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "case_names.hpp"

namespace {

// Set by a test: the next tcsetattr that turns the echo on raises SIGTSTP once it is done.
bool stop_at_echo_on = false;

}  // namespace

// The intake's calls land here, in front of libc's.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name): libc's header names them reserved.
extern "C" int tcsetattr(int fd, int action, const termios* settings) noexcept {
  using Call = int (*)(int, int, const termios*);
  static const auto libc_tcsetattr = reinterpret_cast<Call>(dlsym(RTLD_NEXT, "tcsetattr"));
  const int result = libc_tcsetattr(fd, action, settings);
  if (stop_at_echo_on && (settings->c_lflag & ECHO) != 0) {
    stop_at_echo_on = false;
    (void)raise(SIGTSTP);
  }
  return result;
}

namespace {

using flagseal::TerminalIntake;

// The program's side of a new pseudo-terminal, or -1.
int open_terminal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  const char* name = ptsname(master);
  return name == nullptr ? -1 : open(name, O_RDWR | O_NOCTTY);
}

struct EndCase {
  const char* name;
  bool drop_unread_input;
};

class TerminalIntakeEnd : public testing::TestWithParam<EndCase> {};

// Ctrl-Z as the intake ends, just after the terminal is put back: nothing may turn the echo off again.
// In a session of its own the process group is orphaned, so the stop itself is discarded and the test
// goes on at once.
TEST_P(TerminalIntakeEnd, AStopWhileThePutBackEndsLeavesTheTerminalAsItWas) {
  const int fd = open_terminal();
  if (fd < 0) GTEST_SKIP() << "no pseudo-terminal here";
  termios before{};
  ASSERT_EQ(tcgetattr(fd, &before), 0);
  ASSERT_NE(before.c_lflag & ECHO, 0u);
  EXPECT_EXIT(
      {
        (void)setsid();
        {
          TerminalIntake intake(fd, "prompt\n");
          if (GetParam().drop_unread_input) intake.drop_unread_input();
          stop_at_echo_on = true;
        }
        termios after{};
        const bool as_it_was = !stop_at_echo_on && tcgetattr(fd, &after) == 0 && after.c_lflag == before.c_lflag;
        std::exit(as_it_was ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  close(fd);
}

INSTANTIATE_TEST_SUITE_P(Ends, TerminalIntakeEnd,
                         testing::Values(EndCase{"AtTheEndOfInput", false}, EndCase{"DroppingUnreadInput", true}),
                         flagseal::test_support::ByName{});

}  // namespace
