// Start-up, faults and exit, seen from outside: flagseal and fault_helper run as real processes with
// chosen descriptors and signal dispositions; their output, status and system calls are compared.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "case_names.hpp"
#include "child_process.hpp"
#include "large_signal_frame.hpp"
#include "report_text.hpp"

namespace {

using flagseal::test_support::ByName;
using flagseal::test_support::hint_line;
using flagseal::test_support::impossible_size;
using flagseal::test_support::Launch;
using flagseal::test_support::Outcome;
using flagseal::test_support::Refusal;
using flagseal::test_support::run_child;
using flagseal::test_support::Stream;

// glibc maps memory through mmap2 on 32-bit targets, whose kernels offer it, and through mmap elsewhere.
#ifdef SYS_mmap2
constexpr int mmap_call = SYS_mmap2;
constexpr std::string_view mmap_name = "mmap2";
#else
constexpr int mmap_call = SYS_mmap;
constexpr std::string_view mmap_name = "mmap";
#endif

const std::string flagseal = FLAGSEAL_BINARY;
const std::string fault_helper = FAULT_HELPER;

Outcome run_helper(const std::string& scenario, const Launch& launch = {}) {
  return run_child({fault_helper, scenario}, launch);
}

// Two well-formed lines; with empty input the flag leaf (the last 64 numbers) is one 16-byte block
// four times over, since four zero blocks encrypt alike.
void expect_lines_of_empty_input(const std::string& out) {
  static const std::regex shape(
      "Here's your key: \\[(?:\\d{1,3}, ){75}\\d{1,3}\\]!\n"
      "And here's your flag: \\[(?:\\d{1,3}, ){44}((?:\\d{1,3}, ){15}\\d{1,3})(?:, \\1){3}\\]!\n");
  EXPECT_TRUE(std::regex_match(out, shape)) << out;
}

// --- Standard descriptors -------------------------------------------------------------------------

struct ClosedSet {
  const char* name;
  bool in, out, err;
};

void PrintTo(const ClosedSet& c, std::ostream* os) { *os << c.name; }

class DescriptorsClosed : public testing::TestWithParam<ClosedSet> {};

TEST_P(DescriptorsClosed, AreReopenedReadWriteOnDevNullAndNothingElseStaysOpen) {
  const ClosedSet& c = GetParam();
  Launch launch;
  if (c.in) launch.in = Stream::closed();
  if (c.out) launch.out = Stream::closed();
  if (c.err) launch.err = Stream::closed();
  const int expected = (c.in ? 1 : 0) | (c.out ? 2 : 0) | (c.err ? 4 : 0);
  EXPECT_EQ(run_helper("descriptors", launch).end, "exit " + std::to_string(expected));
}

INSTANTIATE_TEST_SUITE_P(Descriptors, DescriptorsClosed,
                         testing::Values(ClosedSet{"None", false, false, false}, ClosedSet{"Stdin", true, false, false},
                                         ClosedSet{"Stdout", false, true, false},
                                         ClosedSet{"Stderr", false, false, true},
                                         ClosedSet{"StdinAndStderr", true, false, true},
                                         ClosedSet{"All", true, true, true}),
                         ByName());

TEST(Descriptors, ClosedStdinRunsAsEmptyInput) {
  Launch launch;
  launch.in = Stream::closed();
  const Outcome outcome = run_child({flagseal}, launch);
  EXPECT_EQ(outcome.end, "exit 0");
  expect_lines_of_empty_input(outcome.out);
  EXPECT_EQ(outcome.err, "");
}

TEST(Descriptors, ClosedStdoutOrAllClosedRunToCompletion) {
  Launch stdout_closed;
  stdout_closed.out = Stream::closed();
  const Outcome outcome = run_child({flagseal}, stdout_closed);
  EXPECT_EQ(outcome.end, "exit 0");
  EXPECT_EQ(outcome.err, "");

  const Launch all_closed{Stream::closed(), Stream::closed(), Stream::closed(), {}, {}};
  EXPECT_EQ(run_child({flagseal}, all_closed).end, "exit 0");
}

TEST(Descriptors, ClosedStderrKeepsTheFailureStatus) {
  const int directory = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_NE(directory, -1);
  Launch launch;
  launch.in = Stream::existing(directory);  // the read fails with EISDIR
  launch.err = Stream::closed();
  const Outcome outcome = run_child({flagseal}, launch);
  close(directory);
  EXPECT_EQ(outcome.end, "exit 101");
  EXPECT_EQ(outcome.out, "");
}

// --- Broken pipe ----------------------------------------------------------------------------------

TEST(BrokenPipe, VanishedReaderFailsThePrintInsteadOfKilling) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  close(ends[0]);  // no reader anywhere before the child starts
  Launch launch;
  launch.in = Stream::text("flag");
  launch.out = Stream::existing(ends[1]);
  const Outcome outcome = run_child({flagseal}, launch);  // SIGPIPE at its default in the child
  close(ends[1]);
  EXPECT_EQ(outcome.end, "exit 101");
  static const std::regex report(
      "thread 'main' panicked at 'failed printing to stdout: Broken pipe \\(os error 32\\)', "
      "src/runtime/console\\.cpp:\\d+:\\d+\n");
  const std::size_t first_line = outcome.err.find('\n') + 1;
  EXPECT_TRUE(std::regex_match(outcome.err.substr(0, first_line), report)) << outcome.err;
  EXPECT_EQ(outcome.err.substr(first_line), hint_line);
}

// --- Fault handlers and the alternate stack -------------------------------------------------------

struct Dispositions {
  const char* name;
  std::vector<int> ignored;
  const char* expected;
};

void PrintTo(const Dispositions& d, std::ostream* os) { *os << d.name; }

class FaultHandlersWith : public testing::TestWithParam<Dispositions> {};

TEST_P(FaultHandlersWith, OnlyDefaultActionsAreReplacedAndOnlyThenIsAStackMade) {
  Launch launch;
  launch.ignored = GetParam().ignored;
  const Outcome outcome = run_helper("dispositions", launch);
  EXPECT_EQ(outcome.end, "exit 0");
  EXPECT_EQ(outcome.err, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    FaultHandlers, FaultHandlersWith,
    testing::Values(
        Dispositions{"DefaultActions",
                     {},
                     "SIGSEGV on_stack_fault\nSIGBUS on_stack_fault\nSIGPIPE ignored\nalternate stack 8192 bytes\n"},
        Dispositions{"SegvIgnored",
                     {SIGSEGV},
                     "SIGSEGV ignored\nSIGBUS on_stack_fault\nSIGPIPE ignored\nalternate stack 8192 bytes\n"},
        Dispositions{"BusIgnored",
                     {SIGBUS},
                     "SIGSEGV on_stack_fault\nSIGBUS ignored\nSIGPIPE ignored\nalternate stack 8192 bytes\n"},
        Dispositions{"BothIgnored",
                     {SIGSEGV, SIGBUS},
                     "SIGSEGV ignored\nSIGBUS ignored\nSIGPIPE ignored\nalternate stack none\n"}),
    ByName());

// Containers may forbid ptrace; then there is nothing to trace with. And the start-up makes the process
// non-dumpable, after which only a tracer with CAP_SYS_PTRACE may read its memory: without it, strace
// shows each argument past that point as a bare address.
// Why a traced row skips. strace reads the arguments of a non-dumpable process only with CAP_SYS_PTRACE.
constexpr const char* cannot_trace =
    "needs root (CAP_SYS_PTRACE) to read a non-dumpable process under strace, or strace is missing or cannot "
    "trace here";

bool can_trace() {
  if (access(STRACE_PROGRAM, X_OK) != 0) return false;
  static const bool works = [] {
    char path[] = "/tmp/flagseal-strace-XXXXXX";
    close(mkstemp(path));
    Launch launch;
    launch.in = Stream::closed();
    const bool ran = run_child({STRACE_PROGRAM, "-o", path, flagseal}, launch).end == "exit 0";
    std::ifstream file(path);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    unlink(path);
    return ran && text.find("poll([{fd=0, ") != std::string::npos;
  }();
  return works;
}

// The system calls flagseal makes under strace, one line each.
std::vector<std::string> trace(const Launch& launch) {
  char path[] = "/tmp/flagseal-strace-XXXXXX";
  const int fd = mkstemp(path);
  close(fd);
  const Outcome outcome = run_child({STRACE_PROGRAM, "-o", path, flagseal}, launch);
  EXPECT_EQ(outcome.end, "exit 0") << outcome.err;
  std::vector<std::string> calls;
  std::ifstream file(path);
  // strace pads short calls to line up their results.
  static const std::regex padding(" +=( \\S+)$");
  for (std::string line; std::getline(file, line);) calls.push_back(std::regex_replace(line, padding, " =$1"));
  unlink(path);
  return calls;
}

// From the first call of the start-up (prctl) up to the intake of standard input.
std::vector<std::string> start_up_calls(const std::vector<std::string>& calls) {
  std::vector<std::string> part;
  bool started = false;
  for (const std::string& call : calls) {
    if (call.starts_with("prctl(")) started = true;
    if (!started) continue;
    // The intake begins: it asks whether standard input is a terminal, then reads it.
    if (call.starts_with("ioctl(0, TCGETS") || call.starts_with("read(0,")) break;
    part.push_back(call);
  }
  return part;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// pthread_getattr_np finds the main thread's stack through /proc/self/maps and the stack limit; those
// calls are its own (stdio looks at the open file with newfstatat, statx or, from glibc 2.41, fstat).
// glibc's malloc, on its first call, seeds its own randomness with 8 bytes (a C++ library that allocates
// nothing before the start-up leaves that call inside it). Everything else must be one of the start-up's
// steps.
bool outside_steps(const std::string& call) {
  static const std::regex own(
      "(openat\\(AT_FDCWD, \"/proc/self/maps\"|newfstatat\\(3,|statx\\(3,|fstat\\(3,|read\\(3,|close\\(3\\)|"
      "prlimit64\\(0, RLIMIT_STACK|u?getrlimit\\(RLIMIT_STACK|sched_getaffinity\\(\\d+,|brk\\(|"
      "getrandom\\(\".*\", 8, GRND_NONBLOCK\\) = 8$).*");
  return std::regex_match(call, own);
}

// The flags of a traced sigaction, without SA_RESTORER: the C library adds that one itself, and strace's
// rendering of it (and of sa_restorer) differs between versions.
std::string handler_flags(const std::string& call) {
  std::smatch flags;
  if (!std::regex_search(call, flags, std::regex("sa_flags=([A-Z_|0-9x]+)"))) return "none";
  std::string kept;
  std::stringstream names(flags[1].str());
  for (std::string name; std::getline(names, name, '|');) {
    if (name != "SA_RESTORER") kept += (kept.empty() ? "" : "|") + name;
  }
  return kept;
}

TEST(FaultHandlers, StartUpMakesOnlyTheCallsOfItsSteps) {
  if (!can_trace()) GTEST_SKIP() << cannot_trace;
  Launch launch;
  launch.in = Stream::closed();
  const std::vector<std::string> calls = trace(launch);
  std::vector<std::string> steps;
  for (const std::string& call : start_up_calls(calls)) {
    if (!outside_steps(call)) steps.push_back(call);
  }
  // Each step's call and the arguments that matter, from the start of its line; a handler's flags apart.
  struct Step {
    std::string call;
    const char* flags;
  };
  static const Step expected[] = {
      {R"(prctl\(PR_SET_DUMPABLE, (SUID_DUMP_DISABLE|0)\) = 0)", nullptr},
      {R"((prlimit64\(0, |setrlimit\()RLIMIT_CORE, \{rlim_cur=0, rlim_max=0\}.* = 0)", nullptr},
      {R"(poll\(\[\{fd=0, events=0\}, \{fd=1, events=0\}, \{fd=2, events=0\}\], 3, 0\) = 1 )", nullptr},
      {R"(openat\(AT_FDCWD, "/dev/null", O_RDWR\) = 0)", nullptr},
      {R"(rt_sigaction\(SIGPIPE, \{sa_handler=SIG_IGN, .* = 0)", nullptr},
      {R"(rt_sigaction\(SIGXFSZ, \{sa_handler=SIG_IGN, .* = 0)", nullptr},
      {R"(rt_sigaction\(SIGSEGV, NULL, \{sa_handler=SIG_DFL, .* = 0)", nullptr},
      {R"(rt_sigaction\(SIGSEGV, \{sa_handler=0x[0-9a-f]+, sa_mask=\[\], .*\}, NULL, 8\) = 0)",
       "SA_ONSTACK|SA_SIGINFO"},
      {R"(rt_sigaction\(SIGBUS, NULL, \{sa_handler=SIG_DFL, .* = 0)", nullptr},
      {R"(rt_sigaction\(SIGBUS, \{sa_handler=0x[0-9a-f]+, sa_mask=\[\], .*\}, NULL, 8\) = 0)", "SA_ONSTACK|SA_SIGINFO"},
      {R"(sigaltstack\(NULL, \{ss_sp=NULL, ss_flags=SS_DISABLE, ss_size=0\}\) = 0)", nullptr},
      {std::string(mmap_name) +
           R"(\(NULL, 12288, PROT_READ\|PROT_WRITE, MAP_PRIVATE\|MAP_ANONYMOUS\|MAP_STACK, -1, 0\) = 0x[0-9a-f]+)",
       nullptr},
      {R"(mprotect\(0x[0-9a-f]+, 4096, PROT_NONE\) = 0)", nullptr},
      {R"(sigaltstack\(\{ss_sp=0x[0-9a-f]+, ss_flags=0, ss_size=8192\}, NULL\) = 0)", nullptr},
  };
  ASSERT_EQ(steps.size(), std::size(expected)) << joined(steps);
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_TRUE(std::regex_search(steps[i], std::regex("^" + expected[i].call))) << steps[i];
    if (expected[i].flags != nullptr) {
      EXPECT_EQ(handler_flags(steps[i]), expected[i].flags) << steps[i];
    }
  }

  // The guard page is the lowest of the three mapped, the registered stack starts right above it, and
  // the clean-up takes both away again.
  std::smatch mapped;
  const std::string all = joined(calls);
  ASSERT_TRUE(std::regex_search(all, mapped, std::regex("MAP_STACK, -1, 0\\) = (0x[0-9a-f]+)")));
  EXPECT_TRUE(steps[12].starts_with("mprotect(" + mapped[1].str() + ", ")) << steps[12];
  const unsigned long base = std::stoul(mapped[1], nullptr, 16);
  char stack[32];
  std::snprintf(stack, sizeof stack, "0x%lx", base + 4096);
  EXPECT_NE(all.find(std::string("sigaltstack({ss_sp=") + stack + ", ss_flags=0, ss_size=8192}, NULL) = 0\n"),
            std::string::npos);
  const std::regex clean_up(
      "sigaltstack\\(\\{ss_sp=NULL, ss_flags=SS_DISABLE, ss_size=8192\\}, NULL\\) = 0\n"
      "munmap\\(" +
      mapped[1].str() + ", 12288\\) = 0\n");
  EXPECT_TRUE(std::regex_search(all, clean_up)) << all;
}

TEST(FaultHandlers, IgnoredFaultSignalsMakeNoHandlerAndNoStack) {
  if (!can_trace()) GTEST_SKIP() << cannot_trace;
  Launch launch;
  launch.ignored = {SIGSEGV, SIGBUS};
  const std::string text = joined(start_up_calls(trace(launch)));
  static const std::regex expected(
      "prctl\\(PR_SET_DUMPABLE, .*\n"
      ".*RLIMIT_CORE.*\n"
      "poll\\(.*\\) = 0 \\(Timeout\\)\n"
      "rt_sigaction\\(SIGPIPE, \\{sa_handler=SIG_IGN, .*\\}, .*\\) = 0\n"
      "rt_sigaction\\(SIGXFSZ, \\{sa_handler=SIG_IGN, .*\\}, .*\\) = 0\n"
      "rt_sigaction\\(SIGSEGV, NULL, \\{sa_handler=SIG_IGN, .*\\}, 8\\) = 0\n"
      "rt_sigaction\\(SIGBUS, NULL, \\{sa_handler=SIG_IGN, .*\\}, 8\\) = 0\n"
      "(?:.*\n)*");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
  EXPECT_EQ(text.find("sigaltstack"), std::string::npos) << text;
  EXPECT_EQ(text.find("MAP_STACK"), std::string::npos) << text;
  EXPECT_EQ(text.find("mprotect"), std::string::npos) << text;
}

// --- The terminate handler ------------------------------------------------------------------------

// The C++ runtime's calls of std::terminate end as a fatal runtime error: one line, then SIGABRT. The
// verbose handler of libstdc++, which the program does not link, would name the exception's type.
class TerminateCalled : public testing::TestWithParam<const char*> {};

TEST_P(TerminateCalled, WritesOneLineAndAborts) {
#ifdef FLAGSEAL_ON_LIBCXX
  GTEST_SKIP() << "libc++abi has no default handler to replace at link time: its own one stays";
#endif
  const Outcome outcome = run_helper(GetParam());
  EXPECT_EQ(outcome.end, "signal ABRT");
  EXPECT_EQ(outcome.err, "fatal runtime error: the C++ runtime called std::terminate\n");
}

INSTANTIATE_TEST_SUITE_P(Terminate, TerminateCalled, testing::Values("terminate", "throw-through-noexcept"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "terminate" ? "Directly" : "ByAnExceptionLeavingNoexcept";
                         });

// --- Stack faults ---------------------------------------------------------------------------------

class StackFaultInTheGuard : public testing::TestWithParam<const char*> {};

TEST_P(StackFaultInTheGuard, IsReportedAsAnOverflowAndAborts) {
  const Outcome outcome = run_helper(GetParam());
  EXPECT_EQ(outcome.end, "signal ABRT");
  EXPECT_EQ(outcome.err, "\nthread 'main' has overflowed its stack\nfatal runtime error: stack overflow\n");
  EXPECT_EQ(outcome.out, "");  // the buffered piece is lost
}

// A real overflow, and a fault on the first byte of the range: it is half-open, [start, end).
INSTANTIATE_TEST_SUITE_P(StackFault, StackFaultInTheGuard, testing::Values("overflow", "fault-at-guard-start"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param) == "overflow" ? "Overflow" : "FaultAtGuardStart";
                         });

// Where the kernel's signal frame needs more than the 8192 bytes of the default alternate stack, the
// stack is that frame and the handler's 4096 bytes, in whole pages, and an overflow is still reported.
TEST(StackFault, AStackLargerThanTheKernelsFrameIsMadeAndTheOverflowReported) {
  const auto page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
  const unsigned long size = (flagseal::test_support::large_signal_frame + 4096 + page - 1) / page * page;
  const Outcome dispositions = run_child({LARGE_FRAME_FAULT_HELPER, "dispositions"}, {});
  EXPECT_EQ(dispositions.end, "exit 0");
  EXPECT_NE(dispositions.err.find("alternate stack " + std::to_string(size) + " bytes\n"), std::string::npos)
      << dispositions.err;
  const Outcome overflow = run_child({LARGE_FRAME_FAULT_HELPER, "overflow"}, {});
  EXPECT_EQ(overflow.end, "signal ABRT");
  EXPECT_EQ(overflow.err, "\nthread 'main' has overflowed its stack\nfatal runtime error: stack overflow\n");
}

struct Fault {
  const char* name;
  const char* scenario;
  std::vector<int> ignored;
  std::vector<Refusal> refused;
  const char* end;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class FaultOutsideTheGuard : public testing::TestWithParam<Fault> {};

TEST_P(FaultOutsideTheGuard, EndsTheProcessByItsSignalSilently) {
  Launch launch;
  launch.ignored = GetParam().ignored;
  launch.refused = GetParam().refused;
  const Outcome outcome = run_helper(GetParam().scenario, launch);
  if (outcome.end == "exit 126") GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(outcome.end, GetParam().end);
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(outcome.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    StackFault, FaultOutsideTheGuard,
    testing::Values(
        Fault{"NullWrite", "null-write", {}, {}, "signal SEGV"},
        Fault{"PastEndOfFile", "bus-error", {}, {}, "signal BUS"},
        // The range ends before its end address.
        Fault{"FaultAtGuardEnd", "fault-at-guard-end", {}, {}, "signal SEGV"},
        // A sent signal carries no fault address, whatever its address field holds.
        Fault{"QueuedSegvNamingTheGuard", "queued-segv-naming-the-guard", {}, {}, "signal SEGV"},
        // The parent's choice is kept, so nothing reports the overflow.
        Fault{"OverflowWithSegvIgnored", "overflow", {SIGSEGV}, {}, "signal SEGV"},
        // pthread_getattr_np fails, so no guard range is known.
        Fault{"OverflowWithoutGuardRange", "overflow", {}, {Refusal{SYS_sched_getaffinity, {}, EPERM}}, "signal SEGV"}),
    ByName());

// --- Start-up failures ---------------------------------------------------------------------------

struct Failure {
  const char* name;
  Refusal refusal;
  const char* message;  // as a regular expression
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class StartUpFailure : public testing::TestWithParam<Failure> {};

TEST_P(StartUpFailure, IsReportedBeforeTheThreadIsNamedAndEndsAsABug) {
  Launch launch;
  launch.refused = {GetParam().refusal};
  const Outcome outcome = run_helper("dispositions", launch);
  if (outcome.end == "exit 126") GTEST_SKIP() << "seccomp filters are not available here";
  EXPECT_EQ(outcome.end, "signal ABRT");
  const std::size_t first_line = outcome.err.find('\n') + 1;
  const std::regex report(std::string("thread '<unnamed>' panicked at '") + GetParam().message +
                          "', src/runtime/stack_fault\\.cpp:\\d+:\\d+\n");
  EXPECT_TRUE(std::regex_match(outcome.err.substr(0, first_line), report)) << outcome.err;
  EXPECT_EQ(outcome.err.substr(first_line),
            std::string(hint_line) + "fatal runtime error: initialization or cleanup bug\n");
}

INSTANTIATE_TEST_SUITE_P(
    StartUpFailure, StartUpFailure,
    testing::Values(Failure{"StackMappingRefused",
                            {mmap_call, {{3, MAP_STACK, MAP_STACK}}, ENOMEM},
                            "failed to allocate an alternative stack: Cannot allocate memory \\(os error 12\\)"},
                    Failure{"GuardPageRefused",
                            {SYS_mprotect, {{2, ~0u, PROT_NONE}}, EACCES},
                            "failed to set up alternative stack guard page: Permission denied \\(os error 13\\)"}),
    ByName());

// --- Memory exhaustion ----------------------------------------------------------------------------

class MemoryExhaustion : public testing::TestWithParam<const char*> {};

TEST_P(MemoryExhaustion, EveryAllocationFormStopsWithTheSizeAndLosesBufferedOutput) {
  const Outcome outcome = run_helper(GetParam());
  EXPECT_EQ(outcome.end, "signal ABRT");
  EXPECT_EQ(outcome.err, "memory allocation of " + std::to_string(impossible_size) + " bytes failed\n");
  EXPECT_EQ(outcome.out, "");
}

TEST(MemoryExhaustionNearMax, ASizeThatWouldWrapWhenRoundedStillStops) {
  const Outcome outcome = run_helper("new-near-max");
  EXPECT_EQ(outcome.end, "signal ABRT");
  // The helper's size, SIZE_MAX - 3.
  EXPECT_EQ(outcome.err, "memory allocation of " + std::to_string(SIZE_MAX - 3) + " bytes failed\n");
}

INSTANTIATE_TEST_SUITE_P(MemoryExhaustion, MemoryExhaustion,
                         testing::Values("new", "new[]", "new-nothrow", "new[]-nothrow", "new-aligned", "new[]-aligned",
                                         "new-aligned-nothrow", "new[]-aligned-nothrow"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c != '\0'; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                             if (*c == '[') name += "Array";
                           }
                           return name;
                         });

}  // namespace
