// The process-wide standard-input reader.
#include "stdin_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <unistd.h>

#include "descriptor.hpp"
#include "wipe.hpp"

namespace flagseal {

namespace {
// Static storage: constant-initialised, never allocates, alive until exit.
constinit BufferedReader process_reader(STDIN_FILENO);
}  // namespace

std::expected<std::size_t, OsError> BufferedReader::read(std::span<std::uint8_t> out) {
  const std::lock_guard guard(lock_);
  if (next_ == filled_ && out.size() >= capacity) {
    next_ = filled_ = 0;
    return read_fd(out);
  }
  if (next_ == filled_) {
    auto n = read_fd(buffer_);
    if (!n) return n;
    next_ = 0;
    filled_ = *n;
  }
  const std::size_t count = std::min(out.size(), filled_ - next_);
  // The caller's span never lies in the reader's own buffer.
  std::memcpy(out.data(), buffer_.data() + next_, count);
  wipe(buffer_.data() + next_, count);
  next_ += count;
  return count;
}

std::expected<std::size_t, OsError> BufferedReader::read_to_end(std::span<std::uint8_t> out, bool* newline_beyond) {
  std::size_t length = 0;
  while (length < out.size()) {
    auto n = read(out.subspan(length));
    if (!n) return n;
    if (*n == 0) return length;
    length += *n;
  }
  // out is full: one byte more says whether the input goes on.
  std::uint8_t beyond = 0;
  auto n = read(std::span(&beyond, 1));
  if (newline_beyond != nullptr) *newline_beyond = n && *n == 1 && beyond == '\n';
  wipe(beyond);
  if (!n) return n;
  if (*n == 0) return length;
  wipe(out);
  return out.size() + 1;
}

void BufferedReader::discard() noexcept {
  if (!lock_.try_lock()) return;
  wipe(buffer_.data() + next_, filled_ - next_);
  next_ = filled_ = 0;
  lock_.unlock();
}

std::expected<std::size_t, OsError> BufferedReader::read_fd(std::span<std::uint8_t> into) const noexcept {
  const ssize_t n = ::read(fd_, into.data(), into.size());
  if (n >= 0) return static_cast<std::size_t>(n);
  const OsError error = OsError::last();
  // Start-up puts /dev/null in place of a closed standard descriptor, so an EBADF here mostly means
  // one open for writing only: an error like any other.
  if (error.code == EBADF && !descriptor_is_open(fd_)) return 0;
  return std::unexpected(error);
}

BufferedReader& stdin_reader() noexcept { return process_reader; }

void discard_stdin_at_exit() noexcept { process_reader.discard(); }

}  // namespace flagseal
