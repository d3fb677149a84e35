// flagseal's command line: what it asks for, and the run that gives it.
#include "command_line.hpp"

#include "console.hpp"
#include "failure.hpp"
#include "run_process.hpp"
#include "texts.hpp"

namespace flagseal {
namespace {

// The text that the command line asked for, set before print_text or print_usage_error runs under
// run_process.
std::string_view text_to_print;

void print_text() { print_stdout(text_to_print); }

void print_usage_error() { write_stderr(text_to_print); }

}  // namespace

Command read_command_line(int argc, char** argv) noexcept {
  if (argc <= 1) return {Command::Kind::Seal, {}};
  if (argc == 2 && (argv[1] == std::string_view("--help") || argv[1] == std::string_view("-h"))) {
    return {Command::Kind::Print, help};
  }
  if (argc == 2 && argv[1] == std::string_view("--version")) return {Command::Kind::Print, version};
  return {Command::Kind::UsageError, usage_error};
}

int run_command_line(void (*main_fn)(), int argc, char** argv) {
  const Command command = read_command_line(argc, argv);
  text_to_print = command.text;
  if (command.kind == Command::Kind::UsageError) {
    // After the start-up like every run, so that a reader of standard error that has gone is an error
    // of the write, not SIGPIPE, and the status still says what was wrong.
    (void)run_process(print_usage_error, argc, argv);
    return status_usage;
  }
  if (command.kind == Command::Kind::Print) return run_process(print_text, argc, argv);
  return run_process(main_fn, argc, argv);
}

}  // namespace flagseal
