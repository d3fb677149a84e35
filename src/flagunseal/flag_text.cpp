// Telling text from the bytes that a terminal acts on, and a flag from what a wrong key decrypts to.
#include "flag_text.hpp"

#include <algorithm>
#include <string_view>

namespace flagseal {
namespace {

// Bytes in lower-case hex, as elsewhere in the messages.
std::string byte_name(std::uint8_t c) {
  static constexpr std::string_view digits = "0123456789abcdef";
  return std::string("byte 0x") + digits[c >> 4] + digits[c & 0xf];
}

// A code point of the Basic Multilingual Plane as Unicode writes it: U+009B.
std::string code_point_name(char32_t c) {
  static constexpr std::string_view digits = "0123456789ABCDEF";
  std::string text = "U+";
  for (int shift = 12; shift >= 0; shift -= 4) text += digits[(c >> shift) & 0xfU];
  return text;
}

// The length of the UTF-8 sequence at the start of `bytes` and the code point it encodes, or a length
// of 0 where none starts: overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
struct Decoded {
  std::size_t length;
  char32_t code_point;
};
Decoded decode_utf8(std::span<const std::uint8_t> bytes) {
  const std::uint8_t lead = bytes[0];
  std::size_t length = 0;
  char32_t code_point = 0;
  char32_t least = 0;
  if (lead < 0x80) return {1, lead};
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code_point = lead & 0x1fU, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code_point = lead & 0x0fU, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code_point = lead & 0x07U, least = 0x10000;
  } else {
    return {0, 0};
  }
  if (bytes.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((bytes[i] & 0xc0U) != 0x80) return {0, 0};
    code_point = (code_point << 6) | (bytes[i] & 0x3fU);
  }
  if (code_point < least || code_point > 0x10ffff || (code_point >= 0xd800 && code_point <= 0xdfff)) return {0, 0};
  return {length, code_point};
}

}  // namespace

std::optional<NotText> first_not_text(std::span<const std::uint8_t> bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Decoded decoded = decode_utf8(bytes.subspan(at));
    if (decoded.length == 0) return NotText{at, byte_name(bytes[at]) + " (not UTF-8)"};
    const char32_t c = decoded.code_point;
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return NotText{at, "control " + byte_name(bytes[at])};
    if (c >= 0x80 && c <= 0x9f) return NotText{at, "control character " + code_point_name(c)};
    at += decoded.length;
  }
  return std::nullopt;
}

std::optional<std::string> damage_seen(std::span<const std::uint8_t> decrypted) {
  const auto zero = std::ranges::find(decrypted, std::uint8_t{0});
  const auto text_end = static_cast<std::size_t>(zero - decrypted.begin());
  const auto stray = std::find_if(zero, decrypted.end(), [](std::uint8_t b) { return b != 0; });
  if (stray != decrypted.end()) {
    const auto at = static_cast<std::size_t>(stray - decrypted.begin());
    return "the zero padding from offset " + std::to_string(text_end) + " on holds " + byte_name(*stray) +
           " at offset " + std::to_string(at);
  }
  if (const auto not_text = first_not_text(decrypted.first(text_end))) {
    std::string seen = text_end == decrypted.size() ? "the flag has no zero padding, and holds " : "the flag holds ";
    return seen + not_text->what + " at offset " + std::to_string(not_text->offset);
  }
  return std::nullopt;
}

}  // namespace flagseal
