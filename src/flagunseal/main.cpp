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

#include "aes256.hpp"
#include "confinement.hpp"
#include "descriptor.hpp"
#include "flag_text.hpp"
#include "pair_complete.hpp"
#include "pair_format.hpp"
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

constexpr std::string_view usage = "usage: flagunseal [--keep-padding] [--strict] [FILE]\n";
constexpr std::string_view help =
    "Recovers the flag from the key line and the flag line that flagseal printed, read from FILE, or\n"
    "from standard input when FILE is absent or \"-\", and writes it to standard output as it was\n"
    "sealed, without the zero bytes that padded it to 64.\n"
    "\n"
    "  --keep-padding  write all 64 decrypted bytes, the padding included\n"
    "  --strict        write nothing when the flag shows damage: not text, stray bytes in its padding\n"
    "  -h, --help      print this help and exit\n"
    "  --version       print the version and exit\n"
    "  --              end of the options: what follows is FILE, even when it starts with \"-\"\n"
    "\n"
    "A flag that is not text (UTF-8 without controls but tab and line feed), or whose zero padding\n"
    "holds other bytes, comes with a warning: the two lines are damaged, or not from the same run.\n"
    "Such a flag is not written to a terminal, which would act on its bytes.\n"
    "\n"
    "Exit status: 0 when the flag was written, 1 when the input is not a sealed pair, a file could not\n"
    "be read or written, the flag was not written (--strict, or a terminal), memory ran out, or the run\n"
    "could not be made non-dumpable or confined, 2 when the command line is wrong.\n";

constexpr std::string_view out_of_memory = "flagunseal: out of memory\n";
constexpr std::string_view damaged = ": the two lines are damaged, or not from the same run";
constexpr std::string_view terminated = "; stopped by the C++ runtime, before the run could wipe what it held\n";

// Two lines with 80,000 layers each take under 2 MB; anything beyond this is refused unread.
constexpr std::size_t input_limit = std::size_t{4} << 20;
// Each read asks for as much as the input has so far, from 4 KiB up to 64 KiB: a pair of a few layers
// takes one small block, which is all there is to zero and to wipe.
constexpr std::size_t first_read = std::size_t{4} << 10;
constexpr std::size_t read_chunk = std::size_t{64} << 10;

constexpr int status_bad_input = 1;
constexpr int status_usage = 2;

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
  TextBuffer<256> line;
  line.put("flagunseal: ");
  line.put(why);
  line.put(terminated);
  (void)write_text(STDERR_FILENO, line.view());
  std::_Exit(status_bad_input);
}

int fail(std::string_view message) {
  (void)write_text(STDERR_FILENO, "flagunseal: " + std::string(message) + "\n");
  return status_bad_input;
}

int write_stdout(std::string_view bytes) {
  const int error = write_text(STDOUT_FILENO, bytes);
  if (error == 0) return 0;
  return fail(std::string("cannot write standard output: ") + std::strerror(error));
}

struct Options {
  bool keep_padding = false;
  bool strict = false;
  const char* file = nullptr;  // standard input when null or "-"
};

// A command line that is dealt with without reading anything: the text to print, on standard output for
// status 0 and on standard error otherwise, and the status to exit with.
struct Reply {
  int status;
  std::string text;
};

Reply usage_error(const std::string& message) {
  return {status_usage, "flagunseal: " + message + "\n" + std::string(usage)};
}

// What the command line asks for: a recovery with these options, or only a reply.
std::variant<Options, Reply> parse_arguments(std::span<char*> args) {
  Options options;
  bool options_done = false;
  for (const char* arg : args) {
    const std::string_view a = arg;
    if (options_done || a == "-" || !a.starts_with('-')) {
      if (options.file != nullptr) {
        return usage_error("more than one FILE: " + shell_quoted(options.file) + " and " + shell_quoted(a));
      }
      options.file = arg;
    } else if (a == "--") {
      options_done = true;
    } else if (a == "--help" || a == "-h") {
      return Reply{0, std::string(usage) + std::string(help)};
    } else if (a == "--version") {
      return Reply{0, "flagunseal " FLAGSEAL_VERSION "\n"};
    } else if (a == "--keep-padding") {
      options.keep_padding = true;
    } else if (a == "--strict") {
      options.strict = true;
    } else {
      return usage_error("unknown option " + shell_quoted(a));
    }
  }
  return options;
}

int print(const Reply& reply) {
  if (reply.status == 0) return write_stdout(reply.text);
  (void)write_text(STDERR_FILENO, reply.text);
  return reply.status;
}

// All of the descriptor's bytes, read in chunks, but never more than input_limit + 1 of them: one byte
// over the limit is enough to refuse; until_pair: only until the flag line has ended. On failure, the
// message.
std::expected<InputBuffer, std::string> read_chunks(int fd, const std::string& source, bool until_pair) {
  InputBuffer text;
  for (;;) {
    const std::size_t had = text.size();
    const std::size_t want = std::min({std::clamp(had, first_read, read_chunk), input_limit + 1 - had});
    text.resize(had + want);
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, text.data() + had, want); });
    if (n < 0) {
      const int error = errno;
      return std::unexpected("cannot read " + source + ": " + std::strerror(error));
    }
    text.resize(had + static_cast<std::size_t>(n));
    if (n == 0 || (until_pair && pair_complete(text))) return text;
    if (text.size() > input_limit) {
      return std::unexpected("cannot read " + source + ": it is larger than the limit of " +
                             std::to_string(input_limit) + " bytes (4 MiB)");
    }
  }
}

constexpr TerminalTexts terminal_texts{
    "flagunseal: ",
    "flagunseal: paste the two lines that flagseal printed (they are not shown); the run ends after the flag "
    "line, or at Ctrl-D\n",
    "flagunseal: resumed; the unfinished line was dropped at the stop, the lines ended with Enter before it "
    "are kept: go on; the run ends after the flag line, or at Ctrl-D\n",
    status_bad_input,
};

std::string terminal_failure(const TerminalFault& fault) {
  return std::string(what_failed(fault.step)) + ": " + std::strerror(fault.error.code) + "; " +
         std::string(what_follows(fault.step));
}

// read_chunks, and at a terminal with the echo off, ending after the flag line. What was pasted after it
// is dropped, and the terminal is put back before the run confines itself, which leaves no way to.
std::expected<InputBuffer, std::string> read_bounded(int fd, const std::string& source) {
  TerminalIntake terminal(fd, terminal_texts);
  const std::expected<bool, TerminalFault> at_terminal = terminal.begin();
  if (!at_terminal) return std::unexpected(terminal_failure(at_terminal.error()));
  std::expected<InputBuffer, std::string> text = read_chunks(fd, source, *at_terminal);
  if (const auto ended = terminal.end(true); !ended) return std::unexpected(terminal_failure(ended.error()));
  return text;
}

// Decrypts the flag value's leaf, its layers undone, in place, under the key that the key value holds. No
// register keeps the key.
FLAGSEAL_CLEARS_REGISTERS void decrypt(const ParsedValue<key_size>& key_value,
                                       std::array<std::uint8_t, flag_size>& flag) {
  const Secret<AesKey> key([&key_value] { return undo_layers(key_value); });
  decrypt_ecb(*key, flag);
}

int run(std::span<char*> args) {
  const std::variant<Options, Reply> command = parse_arguments(args);
  if (const auto* reply = std::get_if<Reply>(&command)) return print(*reply);
  const auto [keep_padding, strict, file] = std::get<Options>(command);

  const bool from_stdin = file == nullptr || std::string_view(file) == "-";
  const std::string source = from_stdin ? "standard input" : shell_quoted(file);
  int fd = STDIN_FILENO;
  if (!from_stdin) {
    fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      return fail("cannot read " + source + ": " + std::strerror(error));
    }
  }
  const std::expected<InputBuffer, std::string> input = read_bounded(fd, source);
  if (!from_stdin) ::close(fd);
  if (!input) return fail(input.error());
  // What follows is the sender's to choose, byte by byte: from here on the run can only write, manage
  // its memory and end.
  const bool to_terminal = ::isatty(STDOUT_FILENO) == 1;
  if (const auto confined = confine(); !confined) return fail(confined.error());

  const std::expected<SealedPair, InputError> pair = parse_sealed_pair(*input);
  if (!pair) return fail(describe(pair.error()));
  Secret<std::array<std::uint8_t, flag_size>> flag([&pair] { return undo_layers(pair->flag); });
  decrypt(pair->key, *flag);

  // The format has no check of its own. A wrong key or a changed number decrypts its block to bytes
  // that are almost never text, and that end in zero only once in 256.
  if (const std::optional<std::string> seen = damage_seen(*flag)) {
    if (strict) return fail(*seen + std::string(damaged) + "; nothing written (--strict)");
    (void)write_text(STDERR_FILENO, "flagunseal: warning: " + *seen + std::string(damaged) + "\n");
  }
  std::size_t length = flag->size();
  if (!keep_padding) {
    while (length != 0 && (*flag)[length - 1] == 0) --length;
  }
  const std::span<const std::uint8_t> written(flag->data(), length);
  if (to_terminal) {
    if (const std::optional<NotText> unsafe = first_not_text(written)) {
      return fail("the flag holds " + unsafe->what + " at offset " + std::to_string(unsafe->offset) +
                  ", which a terminal would act on: not written to it; see it with \"| od -c\", or keep it with "
                  "\"> FILE\"");
    }
  }
  return write_stdout(std::string_view(reinterpret_cast<const char*>(written.data()), written.size()));
}

}  // namespace
}  // namespace flagseal

int main(int argc, char** argv) {
  if (!flagseal::make_undumpable("flagunseal: ")) return flagseal::status_bad_input;
  // A reader that has gone is a failed write, reported, with everything wiped on the way out.
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
    (void)flagseal::write_text(STDERR_FILENO, "flagunseal: cannot ignore SIGPIPE\n");
    return flagseal::status_bad_input;
  }
  // And a file-size limit is a failed write too, not SIGXFSZ.
  if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) {
    (void)flagseal::write_text(STDERR_FILENO, "flagunseal: cannot ignore SIGXFSZ\n");
    return flagseal::status_bad_input;
  }
  std::set_terminate(flagseal::stop_terminated);
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  try {
    return flagseal::run(args.empty() ? args : args.subspan(1));
  } catch (const std::bad_alloc&) {
    // Everything the run held is released, and wiped, on the way here.
    (void)flagseal::write_text(STDERR_FILENO, flagseal::out_of_memory);
    return flagseal::status_bad_input;
  }
}
