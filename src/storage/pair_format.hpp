// The sealed pair's format: flagseal writes a key line and a flag line, flagunseal reads them back.
#pragma once

#include <cstddef>
#include <string_view>

namespace flagseal {

// The leaf sizes in use: the AES-256 key, and the flag as four encrypted 16-byte blocks.
inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t flag_size = 64;

// How the two lines open, before each value's serialized bytes as a byte list and the closing "!".
inline constexpr std::string_view key_opening = "Here's your key: ";
inline constexpr std::string_view flag_opening = "And here's your flag: ";

}  // namespace flagseal
