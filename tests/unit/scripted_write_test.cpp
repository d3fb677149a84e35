// print_stdout and the failure report over a scripted write(2): what each hands its descriptor when a
// call fails, takes nothing or is interrupted. Each case runs in a child process, since a failure is
// fatal and the process-wide writer ends unbuffered.
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "console.hpp"
#include "failure.hpp"
#include "fake_descriptor.hpp"
#include "report_text.hpp"
#include "run_process.hpp"

namespace {

using flagseal::test_support::FakeDescriptor;
using flagseal::test_support::hint_line;
using flagseal::test_support::Step;

int scripted_fd = -1;  // the descriptor whose calls go to the fake; every other reaches the kernel

}  // namespace

// Defined in the test program, this takes the place of libc's write for it.
extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  if (fd == scripted_fd && flagseal::test_support::current != nullptr) {
    return flagseal::test_support::fake_write(fd, buf, n);
  }
  return syscall(SYS_write, fd, buf, n);
}

namespace {

// Every call the descriptor saw, as "asked:written" with line feeds shown as '|', or "asked:failed".
std::string describe_calls(const FakeDescriptor& d) {
  std::string text;
  for (const auto& call : d.calls) {
    std::string written = call.written;
    for (char& c : written) c = c == '\n' ? '|' : c;
    text += std::to_string(call.asked) + ":" + (call.written.empty() ? "failed" : written) + " ";
  }
  return text;
}

// Runs fn under run_process with `fd` scripted, then ends the child: status 0 when run_process gave
// `status` and describe(fake) is `expected`; otherwise 1, with what it found on the real stderr.
template <class Describe>
[[noreturn]] void run_scripted(int fd, FakeDescriptor& fake, void (*fn)(), int status, Describe describe,
                               const std::string& expected) {
  unsetenv("FLAGSEAL_BACKTRACE");
  flagseal::test_support::current = &fake;
  scripted_fd = fd;
  const int got = flagseal::run_process(fn, 0, nullptr);
  scripted_fd = -1;
  const std::string found = describe(fake);
  if (got == status && found == expected) _exit(0);
  const std::string note = "status " + std::to_string(got) + ", found [" + found + "]\n";
  (void)syscall(SYS_write, STDERR_FILENO, note.data(), note.size());
  _exit(1);
}

// --- print_stdout ---------------------------------------------------------------------------------

// The first failing piece ends the print: no later piece is buffered or written, what the failure
// left in the buffer waits for the exit clean-up, and the print fails.
struct PrintCase {
  const char* name;
  void (*print)();
  const char* calls;  // describe_calls after the run and its exit clean-up
};

void PrintTo(const PrintCase& c, std::ostream* os) { *os << c.name; }

class PrintStdoutOverAFailingWrite : public testing::TestWithParam<PrintCase> {};

TEST_P(PrintStdoutOverAFailingWrite, StopsAtTheFirstError) {
  const PrintCase& c = GetParam();
  EXPECT_EXIT(
      {
        FakeDescriptor out;
        out.script = {Step::fail(EPIPE)};  // the first call fails, every later one takes everything
        run_scripted(STDOUT_FILENO, out, c.print, 101, describe_calls, c.calls);
      },
      testing::ExitedWithCode(0),
      "^thread 'main' panicked at 'failed printing to stdout: Broken pipe \\(os error 32\\)', "
      "src/runtime/console\\.cpp:[0-9]+:[0-9]+\n"
      "note: [^\n]*\n$");
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, PrintStdoutOverAFailingWrite,
    testing::Values(
        // The flush at "y\n" fails; "xy\n" stays for the exit clean-up, and "z" is never taken.
        PrintCase{"FailedFlush",
                  [] { flagseal::print_stdout(std::string_view("x"), std::string_view("y\n"), std::string_view("z")); },
                  "3:failed 3:xy| "},
        // The direct write of "a\n" fails; "b" and "c\n" would go out in one later call.
        PrintCase{
            "FailedDirectWrite",
            [] { flagseal::print_stdout(std::string_view("a\n"), std::string_view("b"), std::string_view("c\n")); },
            "2:failed "}),
    [](const testing::TestParamInfo<PrintCase>& info) { return std::string(info.param.name); });

// --- The failure report ---------------------------------------------------------------------------

constexpr std::string_view report_line = "thread 'main' panicked at 'boom', tests/unit/scripted_write_test.cpp:7:9\n";

void fail() { flagseal::fail_fatally("boom", {"tests/unit/scripted_write_test.cpp", 7, 9}); }

struct ReportCase {
  const char* name;
  std::vector<Step> script;  // then every call alternates: interrupted, then taking up to 5 bytes
  std::string received;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ReportOverAScriptedStderr : public testing::TestWithParam<ReportCase> {};

TEST_P(ReportOverAScriptedStderr, WritesWhatEachLineCanAndGoesOn) {
  const ReportCase& c = GetParam();
  EXPECT_EXIT(
      {
        FakeDescriptor err;
        err.script.assign(c.script.begin(), c.script.end());
        err.next = [interrupted = false]() mutable {
          interrupted = !interrupted;
          return interrupted ? Step::fail(EINTR) : Step::take(5);
        };
        run_scripted(
            STDERR_FILENO, err, fail, 101, [](const FakeDescriptor& d) { return d.received; }, c.received);
      },
      testing::ExitedWithCode(0), "^$");
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ReportOverAScriptedStderr,
    testing::Values(ReportCase{"InterruptedCallsAreRetried", {}, std::string(report_line) + std::string(hint_line)},
                    // Either way the first line is abandoned where it stopped, and the hint still goes out.
                    ReportCase{"AFailedCallDropsTheRestOfItsLine",
                               {Step::take(3), Step::fail(EIO)},
                               std::string(report_line.substr(0, 3)) + std::string(hint_line)},
                    ReportCase{"ACallTakingNothingEndsItsLine", {Step::take(0)}, std::string(hint_line)}),
    [](const testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });

}  // namespace
