// The line-buffered standard-output writer, the process-wide instance and its print and exit flush.
#include "console.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "descriptor.hpp"
#include "failure.hpp"
#include "mutex.hpp"
#include "text_sink.hpp"
#include "wipe.hpp"

namespace flagseal {
namespace {

// Writes all of data, mapping how the shared loop ended the writer's way: a descriptor that is not
// open takes everything (EBADF, where an open one in the wrong mode is an error like any other), and a
// call that takes nothing is zero_error. `written` always tells how far it got.
[[nodiscard]] WriteResult write_all_of(WriteFn write, int fd, std::string_view data, const SimpleError& zero_error,
                                       std::size_t& written) noexcept {
  const WriteAllOutcome outcome = write_all(write, fd, data);
  written = outcome.written;
  switch (outcome.end) {
    case WriteAllOutcome::End::Complete: return {};
    case WriteAllOutcome::End::ZeroWrite: return std::unexpected(zero_error);
    case WriteAllOutcome::End::Failed: break;
  }
  if (outcome.error == EBADF && !descriptor_is_open(fd)) {
    written = data.size();
    return {};
  }
  return std::unexpected(OsError{outcome.error});
}

// The pieces as the writer sees them (PieceSource): text is copied; a byte list renders itself, so
// nothing is allocated.
struct TextSource {
  std::string_view text;

  [[nodiscard]] std::size_t size() const noexcept { return text.size(); }
  void copy_to(char* dest) const noexcept {
    if (!text.empty()) std::memcpy(dest, text.data(), text.size());
  }
  template <class Direct>
  [[nodiscard]] WriteResult write_through(Direct direct) const noexcept {
    return direct(text);
  }
};

// Writes the byte's decimal digits, with no leading zeros, at out; returns the end.
char* put_decimal_byte(char* out, std::uint8_t byte) noexcept {
  if (byte >= 100) *out++ = static_cast<char>('0' + byte / 100);
  if (byte >= 10) *out++ = static_cast<char>('0' + byte / 10 % 10);
  *out++ = static_cast<char>('0' + byte % 10);
  return out;
}

// Renders the list at out: "[", each byte's digits with ", " before all but the first, "]". After each
// byte, after_byte(end) may hand the text so far on and returns where the rest goes. Returns the end.
template <class AfterByte>
char* render_byte_list(std::span<const std::uint8_t> bytes, char* out, AfterByte after_byte) noexcept {
  *out++ = '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) {
      *out++ = ',';
      *out++ = ' ';
    }
    out = after_byte(put_decimal_byte(out, bytes[i]));
  }
  *out++ = ']';
  return out;
}

// What render_byte_list writes in all: the brackets, each byte's digits, and ", " between bytes.
[[nodiscard]] std::size_t byte_list_length(std::span<const std::uint8_t> bytes) noexcept {
  std::size_t length = 2;
  for (const std::uint8_t byte : bytes) length += byte >= 100 ? 3 : byte >= 10 ? 2 : 1;
  if (!bytes.empty()) length += 2 * (bytes.size() - 1);
  return length;
}

// A list too long to buffer goes out from a stack chunk, whenever it holds chunk_size characters or more,
// and once at the end.
constexpr std::size_t chunk_size = 512;
constexpr std::size_t longest_entry = 5;  // ", 255"

struct ByteListSource {
  std::span<const std::uint8_t> bytes;
  std::size_t length;

  [[nodiscard]] std::size_t size() const noexcept { return length; }
  void copy_to(char* dest) const noexcept {
    render_byte_list(bytes, dest, [](char* end) { return end; });
  }
  // Only lists at least as long as the whole buffer come this way.
  template <class Direct>
  [[nodiscard]] WriteResult write_through(Direct direct) const noexcept {
    char chunk[chunk_size + longest_entry];
    WriteResult result;
    const auto emit = [&](const char* end) {
      if (result) result = direct(std::string_view(chunk, static_cast<std::size_t>(end - chunk)));
    };
    const char* end = render_byte_list(bytes, chunk, [&](char* at) {
      if (at < chunk + chunk_size) return at;
      emit(at);
      return &chunk[0];
    });
    emit(end);
    wipe(chunk, sizeof chunk);  // the key line's list is the key in other digits
    return result;
  }
};

}  // namespace

WriteResult StdoutWriter::write(std::string_view piece) noexcept {
  const std::size_t last_lf = piece.rfind('\n');
  if (last_lf == std::string_view::npos) return write_unbroken(TextSource{piece});
  const std::string_view lines = piece.substr(0, last_lf + 1);
  const std::string_view tail = piece.substr(last_lf + 1);
  if (fill_ == 0) {
    if (auto r = write_direct(lines); !r) return r;
  } else {
    if (auto r = append_or_overflow(TextSource{lines}); !r) return r;
    if (auto r = flush(); !r) return r;
  }
  return append_or_overflow(TextSource{tail});
}

WriteResult StdoutWriter::write(ByteList piece) noexcept {
  return write_unbroken(ByteListSource{piece.bytes, byte_list_length(piece.bytes)});
}

// Not std::visit: it may throw bad_variant_access, which a noexcept writer cannot pass on.
WriteResult StdoutWriter::write(const Piece& piece) noexcept {
  if (const auto* text = std::get_if<std::string_view>(&piece)) return write(*text);
  return write(*std::get_if<ByteList>(&piece));
}

// A piece without a line feed: a completed line waiting in the buffer goes out first.
template <PieceSource Source>
WriteResult StdoutWriter::write_unbroken(const Source& source) noexcept {
  if (fill_ != 0 && buffer_[fill_ - 1] == '\n') {
    if (auto r = flush(); !r) return r;
  }
  return append_or_overflow(source);
}

char* StdoutWriter::free_space() noexcept {
  if (buffer_ == nullptr) buffer_ = std::make_unique_for_overwrite<char[]>(capacity_);
  return buffer_.get() + fill_;
}

template <PieceSource Source>
WriteResult StdoutWriter::append_or_overflow(const Source& source) noexcept {
  if (source.size() < spare()) {
    source.copy_to(free_space());
    fill_ += source.size();
    return {};
  }
  return overflow(source);
}

template <PieceSource Source>
WriteResult StdoutWriter::overflow(const Source& source) noexcept {
  if (source.size() > spare()) {
    if (auto r = flush(); !r) return r;
  }
  if (source.size() < capacity_) {
    source.copy_to(free_space());
    fill_ += source.size();
    return {};
  }
  return source.write_through([this](std::string_view bytes) { return write_direct(bytes); });
}

WriteResult StdoutWriter::write_direct(std::string_view bytes) noexcept {
  std::size_t written = 0;
  return write_all_of(write_, fd_, bytes, whole_write_zero, written);
}

WriteResult StdoutWriter::flush() noexcept {
  std::size_t written = 0;
  const WriteResult result = write_all_of(write_, fd_, buffered(), buffered_write_zero, written);
  if (written != 0) {
    // Usually nothing is left: then there is nothing to move either.
    if (written != fill_) std::memmove(buffer_.get(), buffer_.get() + written, fill_ - written);
    fill_ -= written;
  }
  return result;
}

void StdoutWriter::make_unbuffered() noexcept {
  if (buffer_ != nullptr) wipe(buffer_.get(), capacity_);
  buffer_.reset();
  capacity_ = 0;
  fill_ = 0;
}

namespace {

// Static storage: the writer is constant-initialised and gets its buffer with the first print.
constinit StdoutWriter shared_writer(stdout_capacity, &::write, STDOUT_FILENO);
// Re-entrant, so that a print made while the thread already holds it does not wait for itself.
RecursiveMutex shared_lock;

}  // namespace

namespace detail {

void print_pieces(std::span<const Piece> pieces) {
  WriteResult result;
  {
    const std::lock_guard hold(shared_lock);
    for (const Piece& piece : pieces) {
      result = shared_writer.write(piece);
      if (!result) break;
    }
  }
  if (!result) fail_with_display("failed printing to stdout", result.error());
}

}  // namespace detail

void flush_stdout_at_exit() noexcept {
  if (!shared_lock.try_lock()) return;
  (void)shared_writer.flush();
  shared_writer.make_unbuffered();
  shared_lock.unlock();
}

}  // namespace flagseal
