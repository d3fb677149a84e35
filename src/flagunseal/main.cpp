// flagunseal: recovers the flag from the two lines that flagseal printed.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "aes256.hpp"
#include "confinement.hpp"
#include "descriptor.hpp"
#include "exit_status.hpp"
#include "flag_text.hpp"
#include "pair_format.hpp"
#include "program_line.hpp"
#include "sealed_pair.hpp"
#include "shell_quote.hpp"
#include "storage_parser.hpp"
#include "terminal_intake.hpp"
#include "text_sink.hpp"
#include "undumpable.hpp"
#include "wipe.hpp"
#include "wiping_allocator.hpp"

#ifndef FLAGSEAL_VERSION
#error "the build passes the project's version as FLAGSEAL_VERSION"
#endif

namespace flagseal {
namespace {

constexpr std::string_view usage = "usage: flagunseal [--force | --strict] [--keep-padding] [FILE]...\n";
constexpr std::string_view help =
    "Recovers the flag from the key line and the flag line that flagseal printed, read from each FILE\n"
    "in turn as one input, or from standard input where FILE is \"-\" or there is none, and writes it to\n"
    "standard output as it was sealed, without the zero bytes that padded it to 64.\n"
    "\n"
    "  --force         write the flag even when it shows damage, with a warning\n"
    "  --strict        write nothing when the flag shows damage: the default\n"
    "  --keep-padding  write all 64 decrypted bytes, the padding included\n"
    "  -h, --help      print this help and exit\n"
    "  --version       print the version and exit\n"
    "  --              end of the options: what follows is FILE, even when it starts with \"-\"\n"
    "\n"
    "What a copy through chat, mail or a terminal does around the numbers is undone: wraps, quoting,\n"
    "typographic apostrophes, Unicode spaces, other text before, between and after the lines. A changed\n"
    "number is not: a flag that is not text (UTF-8 without controls but tab and line feed, and without\n"
    "format characters), or whose zero padding holds other bytes, shows damage, and nothing is written.\n"
    "Under --force it is written with a warning; to a terminal, what the terminal would act on is\n"
    "written escaped, as \\x1b or \\u202e.\n"
    "\n"
    "Exit status: 0 when the flag was written (or is empty), 1 when the input is not a sealed pair or\n"
    "shows damage, a file could not be read or written, memory ran out, or the run could not be made\n"
    "non-dumpable or confined, 2 when the command line is wrong.\n";

constexpr std::string_view out_of_memory = "out of memory";
// What damage means, by what was seen.
constexpr std::string_view padding_meaning = ": the pair is damaged, or its two lines are not from the same run";
constexpr std::string_view not_text_meaning =
    ": the pair is damaged or its lines are mixed, or the flag was sealed holding such bytes";
constexpr std::string_view refused = "; nothing written (--force writes it anyway)";
constexpr std::string_view escaped_note =
    "note: what the terminal would act on is shown escaped, as \\x1b or \\u202e, and a backslash as \\\\; for "
    "the exact bytes, send standard output to a file";
constexpr std::string_view empty_note = "note: the flag is empty: flagseal was given no input";
constexpr std::string_view terminated = "; stopped by the C++ runtime, before the run could wipe what it held";

// Two lines with 80,000 layers each take under 2 MB; anything beyond this is refused unread. Said in
// whole MiB.
constexpr std::size_t input_limit = std::size_t{4} << 20;
static_assert(input_limit % (std::size_t{1} << 20) == 0);
// Each read asks for as much as the input has so far, from 4 KiB up to 64 KiB: a pair of a few layers
// takes one small block, which is all there is to zero and to wipe. A terminal gives a line at a time.
constexpr std::size_t first_read = std::size_t{4} << 10;
constexpr std::size_t read_chunk = std::size_t{64} << 10;

// The input holds the key: every block it ever had is wiped when it goes. A string keeps a short text
// inside itself, out of the allocator's reach, but this one never holds one: the first read makes room
// for 4 KiB.
using InputBuffer = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// All of text, or the error number of the write that stopped it; a descriptor that takes nothing is an
// input/output error.
[[nodiscard]] int write_text(int fd, std::string_view text) noexcept {
  const WriteAllOutcome outcome = write_all(&::write, fd, text);
  return outcome.end == WriteAllOutcome::End::ZeroWrite ? EIO : outcome.error;
}

// A line of flagunseal's own on standard error, put together on the stack: for where nothing may allocate.
void say_unallocated(std::initializer_list<std::string_view> parts) noexcept {
  TextBuffer<256> line;
  put_program_line(line, parts);
  (void)write_text(STDERR_FILENO, line.view());
}

// Where the C++ runtime ends the run (std::terminate): when it cannot even make the std::bad_alloc it
// means to throw (then no exception is current: nothing here calls std::terminate or rethrows outside a
// handler), or when an exception leaves a function that may not throw. Nothing is unwound, so the run's
// frames still hold what they held, and the line says so; they go with the process, which leaves no
// core file.
[[noreturn]] void stop_terminated() noexcept {
  std::string_view why = "out of memory";
  if (std::current_exception() != nullptr) {
    try {
      throw;
    } catch (const std::bad_alloc&) {
    } catch (...) {
      why = "an exception left a function that may not throw";
    }
  }
  say_unallocated({why, terminated});
  std::_Exit(status_unseal_failed);
}

int fail(std::string_view message) {
  (void)write_text(STDERR_FILENO, program_line({message}));
  return status_unseal_failed;
}

int write_stdout(std::string_view bytes) {
  const int error = write_text(STDOUT_FILENO, bytes);
  if (error == 0) return status_success;
  return fail(std::string("cannot write standard output: ") + std::strerror(error));
}

struct Options {
  bool keep_padding = false;
  bool force = false;
  std::vector<const char*> files;  // read in turn as one input; none, or "-", is standard input
};

// A command line that is dealt with without reading anything: the text to print, on standard output for
// status_success and on standard error otherwise, and the status to exit with.
struct Reply {
  int status;
  std::string text;
};

Reply usage_error(const std::string& message) { return {status_usage, program_line({message}) + std::string(usage)}; }

// What the command line asks for: a recovery with these options, or only a reply.
std::variant<Options, Reply> parse_arguments(std::span<char*> args) {
  Options options;
  bool options_done = false;
  for (const char* arg : args) {
    const std::string_view a = arg;
    if (options_done || a == "-" || !a.starts_with('-')) {
      options.files.push_back(arg);
    } else if (a == "--") {
      options_done = true;
    } else if (a == "--help" || a == "-h") {
      return Reply{status_success, std::string(usage) + std::string(help)};
    } else if (a == "--version") {
      return Reply{status_success, "flagunseal " FLAGSEAL_VERSION "\n"};
    } else if (a == "--keep-padding") {
      options.keep_padding = true;
    } else if (a == "--force") {
      options.force = true;
    } else if (a == "--strict") {
      // The default, named for the scripts that name it; the last of the two holds.
      options.force = false;
    } else {
      return usage_error("unknown option " + shell_quoted(a));
    }
  }
  return options;
}

int print(const Reply& reply) {
  if (reply.status == status_success) return write_stdout(reply.text);
  (void)write_text(STDERR_FILENO, reply.text);
  return reply.status;
}

// A terminal in line mode hands over one line per read, of at most this many bytes and its line feed:
// the kernel drops the rest of a longer line.
constexpr std::size_t terminal_line_cap = 4095;

// What the files and the terminal have given so far. At a terminal, what has been looked at for the end
// of the pair is kept, so that each line read costs only its own length; and the first line that the
// terminal cut, by where it starts.
struct Intake {
  InputBuffer text;
  PairWatch watch;
  std::optional<std::size_t> cut_line;
};

// A step that reads, writes nothing and fails with the message that says why.
using Step = std::expected<void, std::string>;

// "cannot read SOURCE: WHY", the message of every read that fails.
std::unexpected<std::string> cannot_read(const std::string& source, std::string_view why) {
  return std::unexpected("cannot read " + source + ": " + std::string(why));
}

// All of the descriptor's bytes, read in chunks after what the intake holds, but never more than
// input_limit + 1 in all: one byte over the limit is enough to refuse; at_terminal: one line at a time,
// and only until the flag line has ended.
Step read_chunks(int fd, const std::string& source, Intake& intake, bool at_terminal) {
  InputBuffer& text = intake.text;
  for (;;) {
    const std::size_t had = text.size();
    const std::size_t chunk = at_terminal ? terminal_line_cap + 1 : std::clamp(had, first_read, read_chunk);
    const std::size_t want = std::min(chunk, input_limit + 1 - had);
    text.resize(had + want);
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, text.data() + had, want); });
    if (n < 0) return cannot_read(source, std::strerror(errno));
    text.resize(had + static_cast<std::size_t>(n));
    if (at_terminal && !intake.cut_line && static_cast<std::size_t>(n) > terminal_line_cap) intake.cut_line = had;
    if (n == 0 || (at_terminal && intake.watch.complete(text))) return {};
    if (text.size() > input_limit) {
      return cannot_read(source, "it is larger than the limit of " + std::to_string(input_limit) + " bytes (" +
                                     std::to_string(input_limit >> 20) + " MiB)");
    }
  }
}

constexpr TerminalTexts terminal_texts{
    program_prefix,
    "flagunseal: paste the two lines that flagseal printed; they are not shown\n",
    "flagunseal: resumed; the unfinished line was dropped: go on\n",
    status_unseal_failed,
};

std::unexpected<std::string> terminal_failure(const TerminalFault& fault) {
  TextBuffer<160> what;
  put_what_failed(what, fault);
  return std::unexpected(std::string(what.view()) + ": " + std::strerror(fault.error.code) + "; " +
                         std::string(what_follows(fault.step)));
}

// read_chunks, and at a terminal with the echo off, ending after the flag line. What was pasted after it
// is dropped, and the terminal is put back before the run confines itself, which leaves no way to. A
// terminal is read for the pair alone: once what came before holds it, there is nothing to ask for.
Step read_bounded(int fd, const std::string& source, Intake& intake) {
  if (intake.watch.complete(intake.text) && ::isatty(fd) == 1) return {};
  TerminalIntake terminal(fd, terminal_texts);
  const std::expected<bool, TerminalFault> at_terminal = terminal.begin();
  if (!at_terminal) return terminal_failure(at_terminal.error());
  Step read = read_chunks(fd, source, intake, *at_terminal);
  if (const auto ended = terminal.end(true); !ended) return terminal_failure(ended.error());
  return read;
}

// Where a fault in the input lies on or after a line that the terminal cut, what it cut is the likeliest
// cause: said after the message, with the way round it.
std::string cut_by_the_terminal(std::string_view input, std::optional<std::size_t> cut_line, const InputError& error) {
  if (!cut_line || in_utf16(input)) return "";
  const auto line = static_cast<std::size_t>(
                        std::count(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(*cut_line), '\n')) +
                    1;
  if (line > error.line) return "";
  return "; line " + std::to_string(line) + " came from the terminal cut at " + std::to_string(terminal_line_cap) +
         " bytes, as many as it passes on in one line: give the pair as a file instead (flagunseal FILE)";
}

// Decrypts the flag value's leaf, its layers undone, in place, under the key that the key value holds. No
// register keeps the key.
FLAGSEAL_CLEARS_REGISTERS void decrypt(const ParsedValue<key_size>& key_value,
                                       std::array<std::uint8_t, flag_size>& flag) {
  const Secret<AesKey> key([&key_value] { return undo_layers(key_value); });
  decrypt_ecb(*key, flag);
}

// The named file, or standard input for "-", read after what the intake holds.
Step read_file(const char* file, Intake& intake) {
  if (std::string_view(file) == "-") return read_bounded(STDIN_FILENO, "standard input", intake);
  const std::string source = shell_quoted(file);
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cannot_read(source, std::strerror(errno));
  Step read = read_bounded(fd, source, intake);
  ::close(fd);
  return read;
}

// The flag's bytes, as its options ask and where they go: exact to a pipe or a file, and to a terminal
// with what it would act on escaped, which a note says.
int write_flag(std::span<const std::uint8_t> flag, bool to_terminal) {
  const std::string_view exact(reinterpret_cast<const char*>(flag.data()), flag.size());
  if (!to_terminal || !first_not_text(flag)) return write_stdout(exact);
  const EscapedText shown = escaped_for_a_terminal(flag);
  say_unallocated({escaped_note});
  return write_stdout(shown);
}

int run(std::span<char*> args) {
  std::variant<Options, Reply> command = parse_arguments(args);
  if (const auto* reply = std::get_if<Reply>(&command)) return print(*reply);
  auto& options = std::get<Options>(command);
  if (options.files.empty()) options.files.push_back("-");

  Intake intake;
  for (const char* file : options.files) {
    if (const Step read = read_file(file, intake); !read) return fail(read.error());
  }
  const InputBuffer& input = intake.text;
  // What follows is the sender's to choose, byte by byte: from here on the run can only write, manage
  // its memory and end.
  const bool to_terminal = ::isatty(STDOUT_FILENO) == 1;
  if (const auto confined = confine(); !confined) return fail(confined.error());

  const std::expected<SealedPair, InputError> pair = parse_sealed_pair(input);
  if (!pair) return fail(describe(pair.error()) + cut_by_the_terminal(input, intake.cut_line, pair.error()));
  Secret<std::array<std::uint8_t, flag_size>> flag([&pair] { return undo_layers(pair->flag); });
  decrypt(pair->key, *flag);

  // The format has no check of its own. A wrong key or a changed number decrypts its block to bytes
  // that are almost never text, and that end in zero only once in 256.
  if (const std::optional<Damage> damage = damage_seen(*flag)) {
    const std::string_view meaning = damage->kind == Damage::Kind::NotText ? not_text_meaning : padding_meaning;
    if (!options.force) return fail(damage->seen + std::string(meaning) + std::string(refused));
    (void)write_text(STDERR_FILENO, program_line({"warning: ", damage->seen, meaning}));
  }
  std::size_t length = flag->size();
  while (length != 0 && (*flag)[length - 1] == 0) --length;
  if (length == 0) say_unallocated({empty_note});
  if (options.keep_padding) length = flag->size();
  return write_flag(std::span<const std::uint8_t>(flag->data(), length), to_terminal);
}

}  // namespace
}  // namespace flagseal

int main(int argc, char** argv) {
  if (!flagseal::make_undumpable(flagseal::program_prefix)) return flagseal::status_unseal_failed;
  if (const char* const refused = flagseal::ignore_write_signals(); refused != nullptr) {
    flagseal::say_unallocated({"cannot ignore ", refused});
    return flagseal::status_unseal_failed;
  }
  std::set_terminate(flagseal::stop_terminated);
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  try {
    return flagseal::run(args.empty() ? args : args.subspan(1));
  } catch (const std::bad_alloc&) {
    // Everything the run held is released, and wiped, on the way here.
    flagseal::say_unallocated({flagseal::out_of_memory});
    return flagseal::status_unseal_failed;
  }
}
