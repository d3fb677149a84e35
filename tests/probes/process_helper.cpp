// Runs one failure scenario of the process layer under run_process, chosen by argv[1].
#include <unistd.h>

#include <expected>
#include <string_view>

#include "boundary.hpp"
#include "console.hpp"
#include "failure.hpp"
#include "os_error.hpp"
#include "scenario_main.hpp"

namespace {

using flagseal::fail_fatally;
using flagseal::SourceLocation;

// Writes a line to standard error when released, so that the order of release is visible.
struct Owned {
  std::string_view name;
  ~Owned() {
    flagseal::write_stderr(name);
    flagseal::write_stderr(" released\n");
  }
};

// Fails again while the first failure unwinds through it. Kept out of line, even where the whole
// program is optimised at link time, so that its frame shows in the backtrace.
struct FailsOnRelease {
  [[gnu::noinline]] ~FailsOnRelease() { fail_fatally("second", {"tests/probes/process_helper.cpp", 1, 1}); }
};

[[gnu::noinline]] void failing_step() { fail_fatally("boom", {"tests/probes/process_helper.cpp", 7, 9}); }

void fail_plain() { failing_step(); }

// Fails levels frames further down, for a listing whose frame numbers reach two digits.
[[gnu::noinline]] void descend(int levels) {
  if (levels < 0) return;
  if (levels == 0) failing_step();
  descend(levels - 1);
  asm volatile("");  // no tail call: each level keeps its frame
}

void fail_deep() { descend(8); }

void fail_after_output() {
  Owned first{"first"};
  flagseal::print_stdout(std::string_view("line\n"), std::string_view("partial"));
  Owned second{"second"};
  failing_step();
}

void fail_twice() {
  FailsOnRelease guard;
  failing_step();
}

void fail_thrice() {
  flagseal::count_failure_for_testing();
  flagseal::count_failure_for_testing();
  failing_step();
}

struct NotAFailure {};

void throw_not_a_failure() { throw NotAFailure{}; }

// An exception of the program's own passes an inner boundary as it came; a failure after it still
// reaches the outer one.
void foreign_exception_then_fail() {
  try {
    (void)flagseal::run_guarded(throw_not_a_failure);
    flagseal::write_stderr("the boundary kept the exception\n");
  } catch (const NotAFailure&) {
    flagseal::write_stderr("the exception went on\n");
  }
  failing_step();
}

void check_os_error() {
  const std::expected<int, flagseal::OsError> outcome = std::unexpected(flagseal::OsError{21});
  (void)flagseal::check_ok(std::expected<int, flagseal::OsError>(outcome), "Flag not provided");
}

void check_generic() {
  const std::expected<int, flagseal::OsError> outcome = std::unexpected(flagseal::OsError{2});
  (void)flagseal::check_ok(std::expected<int, flagseal::OsError>(outcome));
}

void succeed() { flagseal::print_stdout(std::string_view("done\n")); }

using flagseal::test_support::Scenario;
constexpr Scenario scenarios[] = {
    {"fail", fail_plain},
    {"fail-after-output", fail_after_output},
    {"fail-twice", fail_twice},
    {"fail-deep", fail_deep},
    {"fail-thrice", fail_thrice},
    {"check-os-error", check_os_error},
    {"check-generic", check_generic},
    {"succeed", succeed},
    {"foreign-exception-then-fail", foreign_exception_then_fail},
};

}  // namespace

int main(int argc, char** argv) {
  // Outside run_process: no boundary on the stack, and no thread record.
  if (argc > 1 && std::string_view(argv[1]) == "fail-without-boundary") failing_step();
  return flagseal::test_support::run_scenario(scenarios, argc, argv);
}
