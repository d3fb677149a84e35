// Standard output: the line-buffered StdoutWriter over descriptor 1, print_stdout and the byte-list piece.
#pragma once

#include <unistd.h>

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>
#include <variant>

#include "descriptor.hpp"
#include "os_error.hpp"

namespace flagseal {

// Bytes as text: "[", the bytes in decimal separated by ", ", "]", e.g. "[7, 0, 255]".
struct ByteList {
  std::span<const std::uint8_t> bytes;
};

// One piece of a printed text.
using Piece = std::variant<std::string_view, ByteList>;

using WriteResult = std::expected<void, IoError>;

// A piece as the writer takes it: its length known up front, a copy into the buffer (which has room
// for it), and a way straight through to the descriptor for a piece too long to buffer, handing its
// bytes to `direct` a part at a time and stopping at the first error.
template <class S>
concept PieceSource = requires(const S& source, char* dest, WriteResult (&direct)(std::string_view)) {
  { source.size() } -> std::same_as<std::size_t>;
  { source.write_through(direct) } -> std::same_as<WriteResult>;
  source.copy_to(dest);
  // The writer is noexcept, so each step must be.
  requires noexcept(source.size());
  requires noexcept(source.copy_to(dest));
  requires noexcept(source.write_through(direct));
};

inline constexpr std::size_t stdout_capacity = 1024;

// A line buffer in front of a descriptor. Text up to and including a line feed goes out at once, the
// rest waits in the buffer; pieces that do not fit strictly go the overflow way (flush, then append or
// write straight through). Errors come back as values; whatever could not be written stays buffered,
// in order. EBADF counts as written only when the descriptor is not open at all. Not locked: the
// process-wide writer is locked around each print.
class StdoutWriter {
 public:
  // Allocates nothing: the buffer comes with the first piece the writer keeps, and nothing after it. The
  // process's allocator handles a failure (flagseal's stops on memory exhaustion).
  constexpr StdoutWriter(std::size_t capacity, WriteFn write, int fd = STDOUT_FILENO) noexcept
      : capacity_(capacity), write_(write), fd_(fd) {}

  [[nodiscard]] WriteResult write(std::string_view piece) noexcept;
  [[nodiscard]] WriteResult write(ByteList piece) noexcept;
  [[nodiscard]] WriteResult write(const Piece& piece) noexcept;

  // Writes the buffered bytes from the front; what was written leaves the buffer, even on error.
  [[nodiscard]] WriteResult flush() noexcept;

  // Wipes and drops the buffer and its content: from now on every piece is written straight through.
  void make_unbuffered() noexcept;

  [[nodiscard]] std::string_view buffered() const noexcept { return {buffer_.get(), fill_}; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

 private:
  template <PieceSource Source>
  [[nodiscard]] WriteResult write_unbroken(const Source& source) noexcept;
  template <PieceSource Source>
  [[nodiscard]] WriteResult append_or_overflow(const Source& source) noexcept;
  template <PieceSource Source>
  [[nodiscard]] WriteResult overflow(const Source& source) noexcept;
  [[nodiscard]] WriteResult write_direct(std::string_view bytes) noexcept;
  [[nodiscard]] std::size_t spare() const noexcept { return capacity_ - fill_; }
  // Where a piece that fits goes, the buffer made if it is not there yet.
  [[nodiscard]] char* free_space() noexcept;

  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_;
  std::size_t fill_ = 0;
  WriteFn write_;
  int fd_;
};

namespace detail {
void print_pieces(std::span<const Piece> pieces);
}

// Writes one text, given as its pieces, to standard output under the writer's lock, so that no other
// output lands between them. The process-wide writer (capacity stdout_capacity, descriptor 1) gets its
// buffer with the first print. Returns only on success: the first write error stops the print and fails fatally
// with "failed printing to stdout: " and the error's display form.
template <class... Pieces>
void print_stdout(const Pieces&... pieces) {
  const std::array<Piece, sizeof...(Pieces)> list{Piece(pieces)...};
  detail::print_pieces(list);
}

// Exit clean-up: if the writer's lock is free, flush (errors ignored), wipe and drop the buffer and
// leave the writer unbuffered. Never waits for the lock.
void flush_stdout_at_exit() noexcept;

}  // namespace flagseal
