// The process around the sealing run: start-up, the failure boundary, the exit clean-up, the status.
#include "run_process.hpp"

#include <optional>

#include "boundary.hpp"
#include "console.hpp"
#include "exit_status.hpp"
#include "failure.hpp"
#include "stack_fault.hpp"
#include "startup.hpp"
#include "stdin_reader.hpp"
#include "thread_record.hpp"

namespace flagseal {
namespace {

void start() {
  const std::optional<GuardRange> guard = start_up();
  set_main_thread_record({.name = "main", .guard = guard});
}

void clean_up() {
  flush_stdout_at_exit();
  discard_stdin_at_exit();
  release_alternate_stack();
}

}  // namespace

int run_process(void (*main_fn)(), int /*argc*/, char** /*argv*/) {
  if (!run_guarded(start)) fatal_runtime_error("initialization or cleanup bug");
  const int status = run_guarded(main_fn) ? status_success : status_seal_failed;
  static bool cleaned_up = false;
  if (!cleaned_up) {
    cleaned_up = true;
    if (!run_guarded(clean_up)) fatal_runtime_error("initialization or cleanup bug");
  }
  return status;
}

}  // namespace flagseal
