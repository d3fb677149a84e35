// What a recovered flag holds besides text: the bytes a terminal would act on, and the signs that the
// two lines it came from were damaged or do not belong together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "wipe.hpp"
#include "wiping_allocator.hpp"

namespace flagseal {

// The first byte that is not text, and what it is: "control byte 0x1b", "control character U+009B",
// "format character U+202E", "byte 0xff (not UTF-8)". Text is UTF-8 without controls, but for tab and
// line feed, and without the format characters (Unicode's category Cf: the bidirectional controls, the
// zero-width ones, the soft hyphen), which show as other than they are or not at all.
// It names a byte of the flag: wiped when it goes, wherever the string keeps it.
struct NotText {
  std::size_t offset;
  std::string what;
  ~NotText() { wipe(what.data(), what.capacity()); }
};
[[nodiscard]] std::optional<NotText> first_not_text(std::span<const std::uint8_t> bytes);

// What the 64 decrypted bytes show of damage, and what that means.
struct Damage {
  enum class Kind : std::uint8_t {
    Padding,      // other bytes after the first zero: the pair is damaged, or its lines come from two runs
    NotText,      // the pair is damaged or mixed, or the flag was sealed holding such bytes
    NoStructure,  // neither a block of text nor padding: the pair is damaged, or its lines come from two runs
  };
  Kind kind;
  std::string seen;  // the start of a sentence: "the flag holds control byte 0x1b at offset 3"
  ~Damage() { wipe(seen.data(), seen.capacity()); }
};

// The damage the decrypted bytes show, or nothing for a text flag followed by zero bytes only. A text
// flag may fill all 64 bytes.
[[nodiscard]] std::optional<Damage> damage_seen(std::span<const std::uint8_t> decrypted);

// The bytes as a terminal may be given them: what is not text written as an escape ("\x1b" for a byte,
// "\u202e" or "\U000e0001" for a character), and a backslash as "\\", so that no escape can be mistaken
// for the bytes it stands for. Text, tab and line feed stay as they are.
// It holds the flag: every block it had is wiped when it goes, and it is never short enough to be kept
// inside the string itself.
using EscapedText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
[[nodiscard]] EscapedText escaped_for_a_terminal(std::span<const std::uint8_t> bytes);

}  // namespace flagseal
