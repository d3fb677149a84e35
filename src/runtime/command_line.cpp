// flagseal's command line and its texts.
#include "command_line.hpp"

#include "console.hpp"
#include "failure.hpp"
#include "run_process.hpp"

#ifndef FLAGSEAL_VERSION
#error "the build passes the project's version as FLAGSEAL_VERSION"
#endif

namespace flagseal {
namespace {

constexpr std::string_view help =
    "usage: flagseal [--help | --version]\n"
    "Seals the flag read from standard input, up to 64 bytes, into two lines of numbers on standard\n"
    "output: the key line and the flag line. flagunseal, installed beside flagseal, recovers the flag\n"
    "from them.\n"
    "\n"
    "Give the flag without a newline, through a pipe or a file:\n"
    "  printf '%s' 'flag{...}' | flagseal\n"
    "  flagseal < flag.txt\n"
    "At a terminal, type or paste it (it is not shown) and end it with Ctrl-D; an Enter is part of it.\n"
    "\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Exit status: 0 when both lines were written, 101 after a failure reported on standard error (a\n"
    "flag longer than 64 bytes, standard input unreadable, standard output unwritable), 2 when the\n"
    "command line is wrong.\n";

constexpr std::string_view version = "flagseal " FLAGSEAL_VERSION "\n";

// The argument is not repeated: what a user gave never reaches the terminal raw.
constexpr std::string_view usage_error =
    "flagseal: unknown argument: the flag is read from standard input\n"
    "usage: flagseal [--help | --version]\n";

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
