// What a recovered flag holds besides text: the bytes a terminal would act on, and the signs that the
// two lines it came from were damaged or do not belong together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace flagseal {

// The first byte that is not text, and what it is: "control byte 0x1b", "control character U+009B",
// "byte 0xff (not UTF-8)". Text is UTF-8 without controls, but for tab and line feed.
struct NotText {
  std::size_t offset;
  std::string what;
};
[[nodiscard]] std::optional<NotText> first_not_text(std::span<const std::uint8_t> bytes);

// What the 64 decrypted bytes show of damage, as the start of a sentence ("the flag holds control byte
// 0x1b at offset 3"), or nothing for a text flag followed by zero bytes only. A text flag may fill all 64
// bytes.
[[nodiscard]] std::optional<std::string> damage_seen(std::span<const std::uint8_t> decrypted);

}  // namespace flagseal
