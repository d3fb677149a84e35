// The process-wide standard-input reader.
#include "stdin_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include <unistd.h>

#include "descriptor.hpp"
#include "exit_status.hpp"
#include "failure.hpp"
#include "terminal_intake.hpp"
#include "wipe.hpp"

namespace flagseal {

namespace {
// Static storage: constant-initialised, never allocates, alive until exit.
constinit BufferedReader stdin_reader(STDIN_FILENO);

constexpr TerminalTexts texts{
    "flagseal: ",
    "flagseal: type or paste the flag, then press Ctrl-D; it is not shown\n",
    "flagseal: resumed; the unfinished line was dropped: go on, then press Ctrl-D\n",
    status_seal_failed,
};

// "flagseal: sealing 12 bytes, the last a newline", on standard error.
void say_what_is_sealed(std::span<const std::uint8_t> flag) {
  TextBuffer<96> line;
  line.put("flagseal: sealing ");
  line.put_decimal(flag.size());
  if (flag.empty()) {
    line.put(" bytes: an empty flag\n");
  } else {
    line.put(flag.size() == 1 ? " byte, " : " bytes, the last ");
    line.put(flag.back() == '\n' ? "a newline\n" : "not a newline\n");
  }
  write_stderr(line.view());
}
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

void write_debug(TextSink& out, const StdinError& error) {
  if (const auto* read_error = std::get_if<OsError>(&error)) {
    write_debug(out, *read_error);
    return;
  }
  const auto& fault = std::get<TerminalFault>(error);
  put_what_failed(out, fault);
  out.put(": ");
  write_display(out, fault.error);
  out.put("; ");
  out.put(what_follows(fault.step));
}

std::expected<FlagRead, StdinError> read_stdin(std::span<std::uint8_t> out) {
  TerminalIntake terminal(STDIN_FILENO, texts);
  const auto at_terminal = terminal.begin();
  if (!at_terminal) return std::unexpected(at_terminal.error());
  bool newline_beyond = false;
  const auto outcome = stdin_reader.read_to_end(out, &newline_beyond);
  const bool refused = !outcome || *outcome > out.size();
  if (const auto ended = terminal.end(refused); !ended) {
    wipe(out);
    return std::unexpected(ended.error());
  }
  if (!outcome) return std::unexpected(outcome.error());
  if (*at_terminal && !refused) say_what_is_sealed(out.first(*outcome));
  return FlagRead{*outcome, *at_terminal && refused && newline_beyond};
}

void discard_stdin_at_exit() noexcept { stdin_reader.discard(); }

}  // namespace flagseal
