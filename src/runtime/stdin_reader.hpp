// Buffered reading of standard input: an 8 KiB buffer behind a lock, filled by single read(2) calls; the
// flag's intake, which reads to the end of input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <variant>

#include "mutex.hpp"
#include "os_error.hpp"
#include "terminal_intake.hpp"
#include "text_sink.hpp"

namespace flagseal {

// A read request is served from the buffer while it holds bytes; an empty buffer is refilled by
// exactly one read(2) asking for its whole capacity, and a request at least as large as the
// buffer bypasses it. No request ever makes a second system call or waits for more input.
class BufferedReader {
 public:
  static constexpr std::size_t capacity = 8192;

  explicit constexpr BufferedReader(int fd) noexcept : fd_(fd) {}
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Copies up to out.size() bytes to the start of out and returns how many. 0 is end of input, and
  // so is a descriptor that is not open (EBADF on a closed descriptor; one open for writing only is
  // an error). Any other error, EINTR and EAGAIN included, is returned as it is: nothing is retried.
  // The bytes handed out are wiped from the buffer. Not signal-safe.
  [[nodiscard]] std::expected<std::size_t, OsError> read(std::span<std::uint8_t> out);

  // Requests until end of input, filling out from its start, and returns how many bytes arrived, but
  // at most out.size() + 1: that count means more arrived than out holds, and then out is wiped and
  // nothing more is read (what else the last read delivered waits in the buffer); newline_beyond, when
  // given, then says whether the first byte beyond out was a newline. Fails at the first request that
  // fails. Not signal-safe.
  [[nodiscard]] std::expected<std::size_t, OsError> read_to_end(std::span<std::uint8_t> out,
                                                                bool* newline_beyond = nullptr);

  // Unless a request holds the lock, wipes the bytes still waiting in the buffer and drops them: the next
  // request reads afresh. Never waits for the lock.
  void discard() noexcept;

  // The buffer as it stands, for tests of what it keeps.
  [[nodiscard]] std::span<const std::uint8_t, capacity> buffer() const noexcept { return buffer_; }

 private:
  [[nodiscard]] std::expected<std::size_t, OsError> read_fd(std::span<std::uint8_t> into) const noexcept;

  Mutex lock_;  // held for a whole request
  int fd_;
  std::size_t next_ = 0;
  std::size_t filled_ = 0;
  std::array<std::uint8_t, capacity> buffer_{};
};

// The flag's intake, as far as it came.
struct FlagRead {
  std::size_t length;       // as read_to_end counts it: one more than the span holds is too long
  bool enter_was_the_65th;  // too long at a terminal, by the newline of an Enter
};

// Why there is no flag to seal: the read failed, or the terminal could not be taken or put back. The debug
// form is the read error's (`Os { code: 21, … }`) or a sentence on the terminal.
using StdinError = std::variant<OsError, TerminalFault>;
void write_debug(TextSink& out, const StdinError& error);

// The flag's intake: read_to_end on standard input (descriptor 0), through the process-wide reader. At a
// terminal, the terminal intake prompts on standard error and the flag is read with the echo off; once the
// terminal is put back, a line on standard error says how many bytes are sealed and whether the last is a
// newline. When the read fails or finds too much, what was typed and not read is dropped, so that none of
// it goes to the shell.
[[nodiscard]] std::expected<FlagRead, StdinError> read_stdin(std::span<std::uint8_t> out);

// Exit clean-up: the process-wide reader discards what it still holds.
void discard_stdin_at_exit() noexcept;

}  // namespace flagseal
