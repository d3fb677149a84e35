// The process around the sealing run: start-up, the failure boundary, the exit clean-up, the status.
#include "run_process.hpp"

#include <optional>
#include <string_view>

#include "boundary.hpp"
#include "command_line.hpp"
#include "console.hpp"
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

// The text the command line asked for; set before print_text runs.
std::string_view text_to_print;

void print_text() { print_stdout(text_to_print); }

void clean_up() {
  flush_stdout_at_exit();
  discard_stdin_at_exit();
  release_alternate_stack();
}

}  // namespace

int run_process(void (*main_fn)(), int argc, char** argv) {
  if (!run_guarded(start)) fatal_runtime_error("initialization or cleanup bug");
  const Command command = read_command_line(argc, argv);
  int status = status_usage;
  switch (command.kind) {
    case Command::Kind::Seal:
      status = run_guarded(main_fn) ? 0 : 101;
      break;
    case Command::Kind::Print:
      text_to_print = command.text;
      status = run_guarded(print_text) ? 0 : 101;
      break;
    case Command::Kind::UsageError:
      write_stderr(command.text);
      break;
  }
  static bool cleaned_up = false;
  if (!cleaned_up) {
    cleaned_up = true;
    if (!run_guarded(clean_up)) fatal_runtime_error("initialization or cleanup bug");
  }
  return status;
}

}  // namespace flagseal
