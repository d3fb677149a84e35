// Bounded text formatting into fixed storage, for the paths that must not allocate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace flagseal {

// The digits of lower-case hex, the form every message and report writes a byte or an address in.
inline constexpr std::string_view hex_digits = "0123456789abcdef";

// Appends text into a caller-owned array; what does not fit is dropped.
class TextSink {
 public:
  TextSink(char* data, std::size_t capacity) noexcept : data_(data), capacity_(capacity) {}
  TextSink(const TextSink&) = delete;
  TextSink& operator=(const TextSink&) = delete;

  void put(std::string_view text) noexcept {
    for (char c : text) {
      if (length_ == capacity_) return;
      data_[length_++] = c;
    }
  }

  void put_decimal(std::uint64_t value) noexcept {
    char digits[20];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n != 0) put(std::string_view(&digits[--n], 1));
  }

  void put_signed(std::int64_t value) noexcept {
    if (value >= 0) return put_decimal(static_cast<std::uint64_t>(value));
    put("-");
    put_decimal(~static_cast<std::uint64_t>(value) + 1);
  }

  [[nodiscard]] std::string_view view() const noexcept { return {data_, length_}; }

 private:
  char* data_;
  std::size_t capacity_;
  std::size_t length_ = 0;
};

// A TextSink with its own storage, meant for the stack.
template <std::size_t N>
class TextBuffer : private std::array<char, N>, public TextSink {
 public:
  TextBuffer() noexcept : TextSink(this->data(), N) {}
};

}  // namespace flagseal
