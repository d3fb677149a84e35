// Buffered reading of standard input: an 8 KiB buffer behind a lock, filled by single read(2) calls, and
// the process-wide reader that the exit clean-up discards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "mutex.hpp"
#include "os_error.hpp"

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

// The process-wide reader of standard input (descriptor 0): static storage, constant-initialised, alive
// until exit.
[[nodiscard]] BufferedReader& stdin_reader() noexcept;

// Exit clean-up: the process-wide reader discards what it still holds.
void discard_stdin_at_exit() noexcept;

}  // namespace flagseal
