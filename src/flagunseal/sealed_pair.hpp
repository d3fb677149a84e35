// The two lines that flagseal prints, read back into the key value and the flag value they carry.
#pragma once

#include <cstddef>
#include <cstdint>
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
// after the other on one line, among lines of other text, after other text on their line and before
// other text after their "!", indented and quoted as mail ("> ", nested), after a byte order mark, in
// CRLF, in UTF-16 (with its byte order mark, or little-endian without one; lines and columns are then
// those of the text in UTF-8). An opening's apostrophe may be a typographic one (U+2019, U+2018, U+02BC)
// or a backtick, and its spaces any whitespace, or none. Inside a list whitespace carries no meaning:
// every blank, line feed and the quoting after it, Unicode space, zero-width space, bracketed-paste
// marker, wrap mark at the start of a continued line ("+", U+21AA, U+2192, U+21B3) and quoted-printable
// soft break ("=" ending a line) is dropped, and the numbers are what stands between the commas. The
// numbers themselves are read strictly: digits only, 0 to 255, without leading zeros, and the layers and
// leaf sizes as the format has them. So is the rest: one key line and one flag line (the same pair
// again is the same pair; two that differ are refused), nothing but numbers, commas and whitespace
// between "[" and "]", then "!". Every other difference is an error at its first position, which names
// what stands there; a list that the input ends inside, or another line opens inside, is named cut.
[[nodiscard]] std::expected<SealedPair, InputError> parse_sealed_pair(std::string_view text);

// Whether text typed or pasted at a terminal holds the whole pair, so that the read can end with no
// Ctrl-D: a key line and a flag line, found by their openings as above, each list closed, and what
// follows the second's "]" in (its "!", or what the parser reports there), and no list open that opens
// after them in the text so far. Other text, brackets in it too, is no line; the numbers are not read. Asked again as
// the text grows (the text it saw, and more after it), it goes on where it stopped, so that a paste costs time linear
// in its size.
class PairWatch {
 public:
  [[nodiscard]] bool complete(std::string_view text) noexcept;

 private:
  // What a step found: go on, or wait for more of the text.
  enum class Step : std::uint8_t { Go, Wait };
  // The "]" and the "!" of the open list.
  Step close_list(std::string_view text) noexcept;
  // The next opening, followed by its "[".
  Step open_list(std::string_view text) noexcept;
  // A wait on whitespace that a step skipped from `from` to the end of the text.
  Step wait_on_blanks(std::string_view text, std::size_t from) noexcept;
  // Both lines seen, and no list open after them.
  [[nodiscard]] bool in_hand() const noexcept { return key_ && flag_ && list_ == std::string_view::npos; }

  std::size_t from_ = 0;                       // where the next opening is looked for
  std::size_t list_ = std::string_view::npos;  // the "[" of the list that is open
  std::size_t searched_ = 0;                   // how far its "]" has been looked for
  // While what the text gains is whitespace that goes on from here, the step that waited on it would
  // wait again: it is not taken again, so that a run of blank lines costs each line once.
  std::size_t blank_from_ = std::string_view::npos;
  bool list_is_key_ = false;
  bool key_ = false;
  bool flag_ = false;
};

// The same, asked once.
[[nodiscard]] bool pair_complete(std::string_view text) noexcept;

// Whether the parser reads the text as UTF-16, which no terminal hands over.
[[nodiscard]] bool in_utf16(std::string_view text) noexcept;

}  // namespace flagseal
