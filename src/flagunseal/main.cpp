// flagunseal: recovers the flag from the two lines that flagseal printed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "aes256.hpp"
#include "descriptor.hpp"
#include "pair_format.hpp"
#include "sealed_pair.hpp"
#include "storage_parser.hpp"

#ifndef FLAGSEAL_VERSION
#error "the build passes the project's version as FLAGSEAL_VERSION"
#endif

namespace flagseal {
namespace {

constexpr std::string_view usage = "usage: flagunseal [--keep-padding] [FILE]\n";
constexpr std::string_view help =
    "Recovers the flag from the key line and the flag line that flagseal printed, read from FILE, or\n"
    "from standard input when FILE is absent or \"-\", and writes it to standard output as it was\n"
    "sealed, without the zero bytes that padded it to 64.\n"
    "\n"
    "  --keep-padding  write all 64 decrypted bytes, the padding included\n"
    "  --help          print this help and exit\n"
    "  --version       print the version and exit\n";

// Two lines with 80,000 layers each take under 2 MB; anything beyond this is refused unread.
constexpr std::size_t input_limit = std::size_t{4} << 20;
constexpr std::size_t read_chunk = std::size_t{64} << 10;

constexpr int status_bad_input = 1;
constexpr int status_usage = 2;

// All of text, or the error number of the write that stopped it; a descriptor that takes nothing is an
// input/output error.
[[nodiscard]] int write_text(int fd, std::string_view text) noexcept {
  const WriteAllOutcome outcome = write_all(&::write, fd, text);
  return outcome.end == WriteAllOutcome::End::ZeroWrite ? EIO : outcome.error;
}

int fail(std::string_view message) {
  (void)write_text(STDERR_FILENO, "flagunseal: " + std::string(message) + "\n");
  return status_bad_input;
}

int usage_error(std::string_view message) {
  (void)write_text(STDERR_FILENO, "flagunseal: " + std::string(message) + "\n" + std::string(usage));
  return status_usage;
}

int write_stdout(std::string_view bytes) {
  const int error = write_text(STDOUT_FILENO, bytes);
  if (error == 0) return 0;
  return fail(std::string("cannot write standard output: ") + std::strerror(error));
}

// All of the descriptor's bytes, read in chunks, but never more than input_limit + 1 of them: one byte
// over the limit is enough to refuse. On failure, the message.
std::expected<std::string, std::string> read_bounded(int fd, const std::string& source) {
  std::string text;
  for (;;) {
    const std::size_t had = text.size();
    const std::size_t want = std::min(read_chunk, input_limit + 1 - had);
    text.resize(had + want);
    const ssize_t n = retry_on_eintr([&] { return ::read(fd, text.data() + had, want); });
    if (n < 0) {
      const int error = errno;
      return std::unexpected("cannot read " + source + ": " + std::strerror(error));
    }
    text.resize(had + static_cast<std::size_t>(n));
    if (n == 0) return text;
    if (text.size() > input_limit) {
      return std::unexpected(source + " is larger than the limit of " + std::to_string(input_limit) + " bytes (4 MiB)");
    }
  }
}

// The 64 bytes that were sealed: both values' layers undone, then each 16-byte block decrypted.
std::array<std::uint8_t, flag_size> recover(const SealedPair& pair) {
  const Aes256Decryptor cipher(undo_layers(pair.key));
  std::array<std::uint8_t, flag_size> flag = undo_layers(pair.flag);
  for (std::size_t at = 0; at < flag.size(); at += 16) cipher.decrypt_block(std::span(flag).subspan(at).first<16>());
  return flag;
}

struct Options {
  bool keep_padding = false;
  const char* file = nullptr;  // standard input when null or "-"
};

// The options, or the exit status when the command line has been dealt with (--help, --version) or is
// wrong.
std::expected<Options, int> parse_arguments(std::span<char*> args) {
  Options options;
  bool options_done = false;
  for (const char* arg : args) {
    const std::string_view a = arg;
    if (options_done || a == "-" || !a.starts_with('-')) {
      if (options.file != nullptr) {
        return std::unexpected(
            usage_error("more than one FILE: '" + std::string(options.file) + "' and '" + std::string(a) + "'"));
      }
      options.file = arg;
    } else if (a == "--") {
      options_done = true;
    } else if (a == "--help") {
      return std::unexpected(write_stdout(std::string(usage) + std::string(help)));
    } else if (a == "--version") {
      return std::unexpected(write_stdout("flagunseal " FLAGSEAL_VERSION "\n"));
    } else if (a == "--keep-padding") {
      options.keep_padding = true;
    } else {
      return std::unexpected(usage_error("unknown option '" + std::string(a) + "'"));
    }
  }
  return options;
}

int run(std::span<char*> args) {
  const std::expected<Options, int> parsed = parse_arguments(args);
  if (!parsed) return parsed.error();
  const char* file = parsed->file;
  const bool keep_padding = parsed->keep_padding;

  const bool from_stdin = file == nullptr || std::string_view(file) == "-";
  const std::string source = from_stdin ? "standard input" : "'" + std::string(file) + "'";
  int fd = STDIN_FILENO;
  if (!from_stdin) {
    fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      return fail("cannot read " + source + ": " + std::strerror(error));
    }
  }
  const std::expected<std::string, std::string> input = read_bounded(fd, source);
  if (!from_stdin) ::close(fd);
  if (!input) return fail(input.error());

  const std::expected<SealedPair, InputError> pair = parse_sealed_pair(*input);
  if (!pair) return fail(describe(pair.error()));
  const std::array<std::uint8_t, flag_size> flag = recover(*pair);

  std::size_t length = flag.size();
  if (!keep_padding) {
    while (length != 0 && flag[length - 1] == 0) --length;
  }
  return write_stdout(std::string_view(reinterpret_cast<const char*>(flag.data()), length));
}

}  // namespace
}  // namespace flagseal

int main(int argc, char** argv) {
  const std::span<char*> args(argv, static_cast<std::size_t>(argc));
  return flagseal::run(args.empty() ? args : args.subspan(1));
}
