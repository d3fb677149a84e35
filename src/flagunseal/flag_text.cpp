// Telling text from the bytes that a terminal acts on, and a flag from what a wrong key decrypts to.
#include "flag_text.hpp"

#include <algorithm>
#include <string_view>

#include "text_sink.hpp"

namespace flagseal {
namespace {

// Bytes in lower-case hex, as elsewhere in the messages.
std::string byte_name(std::uint8_t c) { return std::string("byte 0x") + hex_digits[c >> 4] + hex_digits[c & 0xf]; }

// A code point as Unicode writes it: U+009B, U+E0001.
std::string code_point_name(char32_t c) {
  static constexpr std::string_view digits = "0123456789ABCDEF";
  std::string text = "U+";
  for (int shift = c > 0xffff ? 16 : 12; shift >= 0; shift -= 4) text += digits[(c >> shift) & 0xfU];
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
    length = 2;
    code_point = lead & 0x1fU;
    least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code_point = lead & 0x0fU;
    least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code_point = lead & 0x07U;
    least = 0x10000;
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

// Unicode's format characters (general category Cf, Unicode 15.1), as ranges of code points.
struct Range {
  char32_t first;
  char32_t last;
};
constexpr Range format_characters[] = {
    {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},
    {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},   {0x200b, 0x200f},   {0x202a, 0x202e},
    {0x2060, 0x2064},   {0x2066, 0x206f},   {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
    {0xe0020, 0xe007f},
};

bool is_format_character(char32_t c) {
  return std::ranges::any_of(format_characters, [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// What the sequence at the start of `bytes` is when it is not text, and how long it is: a byte that
// starts no UTF-8 sequence, a control byte, or a character.
enum class Kind : std::uint8_t { Text, NotUtf8, ControlByte, ControlCharacter, FormatCharacter };
struct Unit {
  Kind kind;
  Decoded decoded;
};
Unit unit_at(std::span<const std::uint8_t> bytes) {
  const Decoded decoded = decode_utf8(bytes);
  const char32_t c = decoded.code_point;
  if (decoded.length == 0) return {Kind::NotUtf8, {1, bytes[0]}};
  if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) return {Kind::ControlByte, decoded};
  if (c >= 0x80 && c <= 0x9f) return {Kind::ControlCharacter, decoded};
  if (is_format_character(c)) return {Kind::FormatCharacter, decoded};
  return {Kind::Text, decoded};
}

}  // namespace

std::optional<NotText> first_not_text(std::span<const std::uint8_t> bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const Unit unit = unit_at(bytes.subspan(at));
    switch (unit.kind) {
      case Kind::Text: break;
      case Kind::NotUtf8: return NotText{at, byte_name(bytes[at]) + " (not UTF-8)"};
      case Kind::ControlByte: return NotText{at, "control " + byte_name(bytes[at])};
      case Kind::ControlCharacter: return NotText{at, "control character " + code_point_name(unit.decoded.code_point)};
      case Kind::FormatCharacter: return NotText{at, "format character " + code_point_name(unit.decoded.code_point)};
    }
    at += unit.decoded.length;
  }
  return std::nullopt;
}

namespace {

// AES decrypts each 16-byte block by itself: a spoiled block is random bytes, a sound one a flag's.
constexpr std::size_t block_size = 16;

// Whether the bytes hold what a flag's padding is and random bytes seldom are: two zero bytes in a row,
// or zero bytes from one up to the end of its block.
bool holds_padding(std::span<const std::uint8_t> bytes) {
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    if (bytes[at] != 0) continue;
    if (at + 1 < bytes.size() && bytes[at + 1] == 0) return true;
    if (at % block_size == block_size - 1) return true;
  }
  return false;
}

}  // namespace

std::optional<Damage> damage_seen(std::span<const std::uint8_t> decrypted) {
  const auto zero = std::ranges::find(decrypted, std::uint8_t{0});
  const auto text_end = static_cast<std::size_t>(zero - decrypted.begin());
  const auto stray = std::find_if(zero, decrypted.end(), [](std::uint8_t b) { return b != 0; });
  const std::optional<NotText> not_text = first_not_text(decrypted.first(text_end));
  // Neither a block of text nor padding: no offset of either means anything, only that the key does not
  // decrypt these bytes.
  const std::size_t text_run = not_text ? not_text->offset : text_end;
  if ((stray != decrypted.end() || not_text) && text_run < block_size && !holds_padding(decrypted)) {
    return Damage{Damage::Kind::NoStructure, "the decrypted bytes show neither text nor zero padding"};
  }
  if (stray != decrypted.end()) {
    const auto at = static_cast<std::size_t>(stray - decrypted.begin());
    return Damage{Damage::Kind::Padding, "the zero padding from offset " + std::to_string(text_end) + " on holds " +
                                             byte_name(*stray) + " at offset " + std::to_string(at)};
  }
  if (not_text) {
    std::string seen = text_end == decrypted.size() ? "the flag has no zero padding, and holds " : "the flag holds ";
    return Damage{Damage::Kind::NotText, seen + not_text->what + " at offset " + std::to_string(not_text->offset)};
  }
  return std::nullopt;
}

EscapedText escaped_for_a_terminal(std::span<const std::uint8_t> bytes) {
  EscapedText text;
  // An escaped byte, "\x1b", takes four; "\U000e0001" takes ten for four.
  text.reserve(std::max<std::size_t>(bytes.size() * 4, 32));
  for (std::size_t at = 0; at < bytes.size();) {
    const Unit unit = unit_at(bytes.subspan(at));
    const char32_t c = unit.decoded.code_point;
    switch (unit.kind) {
      case Kind::Text:
        if (c == '\\') text += '\\';
        text.append(reinterpret_cast<const char*>(bytes.data() + at), unit.decoded.length);
        break;
      case Kind::NotUtf8:
      case Kind::ControlByte:
        text += "\\x";
        text += hex_digits[bytes[at] >> 4];
        text += hex_digits[bytes[at] & 0xf];
        break;
      case Kind::ControlCharacter:
      case Kind::FormatCharacter: {
        const int digits = c > 0xffff ? 8 : 4;
        text += digits == 8 ? "\\U" : "\\u";
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) text += hex_digits[(c >> shift) & 0xfU];
        break;
      }
    }
    at += unit.decoded.length;
  }
  return text;
}

}  // namespace flagseal
