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

// The key line, then the flag line, as flagseal prints them. Also accepted, as pasted text has them:
// spaces and tabs before a line and after its closing "!", a carriage return before each line feed, no
// line feed at the end, empty (or blank) lines before, between and after the two lines, and Markdown code
// fences ("```", "~~~text") before and after them. Nothing else: every other difference is an error at its
// first position, which names what stands there, and what a chat client does to text by its name.
[[nodiscard]] std::expected<SealedPair, InputError> parse_sealed_pair(std::string_view text);

}  // namespace flagseal
