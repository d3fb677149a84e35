// The two lines that flagseal prints, read back into the key value and the flag value they carry.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "pair_format.hpp"
#include "storage_parser.hpp"

namespace flagseal {

struct SealedPair {
  ParsedValue<key_size> key;
  ParsedValue<flag_size> flag;
};

// What is wrong with an input and where. Lines and columns count from 1, columns in bytes; a column of 0
// where the message names none.
struct InputError {
  std::size_t line = 1;
  std::size_t column = 0;
  std::string message;
};

// "line 2, column 57: expected a number from 0 to 255, found 256"
[[nodiscard]] std::string describe(const InputError& error);

// The key line and the flag line, as flagseal prints them, wherever a copy through chat, mail or a
// terminal has put them. Each line names itself by its opening, so they may come in either order, one
// after the other on one line, among lines of other text, indented and quoted as mail ("> ", nested),
// after a byte order mark, in CRLF. An opening's apostrophe may be a typographic one (U+2019, U+2018,
// U+02BC) or a backtick, and its spaces any whitespace, or none. Inside a list whitespace carries no
// meaning: every blank, line feed and the quoting after it, Unicode space and zero-width space is
// dropped, and the numbers are what stands between the commas. The numbers themselves are read
// strictly: digits only, 0 to 255, without leading zeros, and the layers and leaf sizes as the format
// has them. So is the rest: one key line and one flag line, nothing but numbers, commas and whitespace
// between "[" and "]", then "!", then the end of the line or the other line. Every other difference is
// an error at its first position, which names what stands there.
[[nodiscard]] std::expected<SealedPair, InputError> parse_sealed_pair(std::string_view text);

// Whether text typed or pasted at a terminal holds the whole pair, so that the read can end with no
// Ctrl-D: a key line and a flag line, found by their openings as above, each list closed, and the line of
// the second ended after its "]". Other text, brackets in it too, is no line; the numbers are not read.
[[nodiscard]] bool pair_complete(std::string_view text) noexcept;

}  // namespace flagseal
