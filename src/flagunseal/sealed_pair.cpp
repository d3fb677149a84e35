// Reading the key line and the flag line out of pasted text: what a copy did around their numbers is
// undone, and the numbers themselves are read as strictly as they were written.
#include "sealed_pair.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "text_sink.hpp"
#include "wipe.hpp"
#include "wiping_allocator.hpp"

namespace flagseal {
namespace {

// A longer run of digits is shown cut, followed by "...".
constexpr std::size_t shown_digits = 10;

// What a text editor on Windows may put at the start of a file, invisible in most others.
constexpr std::string_view byte_order_mark = "\xef\xbb\xbf";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string hex_byte(unsigned char c) { return {'0', 'x', hex_digits[c >> 4], hex_digits[c & 0xf]}; }

// The spaces that chat clients, mail clients and word processors put in place of a space, or where a
// line may break, in UTF-8: the no-break and typographic spaces, the line and paragraph separators, and
// the zero-width ones.
constexpr std::string_view unicode_spaces[] = {
    "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005",
    "\u2006", "\u2007", "\u2008", "\u2009", "\u200a", "\u200b", "\u200c", "\u200d",
    "\u2028", "\u2029", "\u202f", "\u205f", "\u2060", "\u3000", "\ufeff",
};

// The length of the blank at `at`, or 0: a space or tab, a carriage return, a vertical tab or form feed,
// or one of the Unicode spaces. Never a line feed, which ends a line.
std::size_t blank_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') return 1;
  if (c < 0xc2) return 0;
  const std::string_view rest = text.substr(at);
  for (const std::string_view space : unicode_spaces) {
    if (rest.starts_with(space)) return space.size();
  }
  return 0;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
  while (const std::size_t n = blank_at(text, at)) at += n;
  return at;
}

// At the start of a line: its indentation and its mail quoting, "> " or ">" as often as a reply nests.
std::size_t skip_quoting(std::string_view text, std::size_t at) {
  for (;;) {
    at = skip_blanks(text, at);
    if (at >= text.size() || text[at] != '>') return at;
    ++at;
  }
}

// Blanks and line feeds, and the quoting at the start of each line a line feed opens: what a wrap, a
// fold or a reply puts where it breaks a line.
std::size_t skip_whitespace(std::string_view text, std::size_t at) {
  for (;;) {
    at = skip_blanks(text, at);
    if (at >= text.size() || text[at] != '\n') return at;
    at = skip_quoting(text, at + 1);
  }
}

// What an apostrophe becomes in chat clients and word processors: the typographic ones, the modifier
// letter, the backtick.
constexpr std::string_view apostrophes[] = {"'", "\u2019", "\u2018", "\u02bc", "`"};

std::size_t apostrophe_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(std::min(at, text.size()));
  for (const std::string_view apostrophe : apostrophes) {
    if (rest.starts_with(apostrophe)) return apostrophe.size();
  }
  return 0;
}

// How far the opening matches at `at`, and whether it matches whole: its apostrophe as any of the
// look-alikes, the rest as it is, with whitespace of any kind, or none, where it has a space and between
// any two of its characters, since a fold may fall anywhere.
struct Match {
  bool whole;
  std::size_t end;  // after the opening, or the first position that differs
};
Match match_opening(std::string_view text, std::size_t at, std::string_view opening) {
  for (std::size_t i = 0; i < opening.size(); ++i) {
    const char expected = opening[i];
    // A difference shows where it begins: at the whitespace before it, when there is some.
    const std::size_t before = at;
    if (i != 0) at = skip_whitespace(text, at);
    if (expected == ' ') continue;
    if (expected == '\'' && apostrophe_at(text, at) != 0) {
      at += apostrophe_at(text, at);
    } else if (at < text.size() && text[at] == expected) {
      ++at;
    } else {
      return {false, before};
    }
  }
  return {true, at};
}

// Typographic quotes, named in a message since they look like what they replaced.
struct LookAlike {
  std::string_view utf8;
  std::string_view name;
};
constexpr LookAlike look_alikes[] = {
    {"\u2018", "U+2018 LEFT SINGLE QUOTATION MARK, a typographic apostrophe"},
    {"\u2019", "U+2019 RIGHT SINGLE QUOTATION MARK, a typographic apostrophe"},
    {"\u201c", "U+201C LEFT DOUBLE QUOTATION MARK, a typographic quote"},
    {"\u201d", "U+201D RIGHT DOUBLE QUOTATION MARK, a typographic quote"},
};

// ", found " and what stands at `at`: a printable character as itself, a typographic quote by name, any
// other byte in hex, or the end of the line or of the input.
std::string found_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return ", found the end of the input";
  const std::string_view rest = text.substr(at);
  if (rest.starts_with('\n') || rest.starts_with("\r\n")) return ", found the end of the line";
  for (const LookAlike& look_alike : look_alikes) {
    if (rest.starts_with(look_alike.utf8)) return ", found " + std::string(look_alike.name);
  }
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c >= 0x7f) return ", found byte " + hex_byte(c);
  return ", found \"" + std::string(1, text[at]) + "\"";
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The line that `at` is on, counted from 1, and its column in bytes from 1.
InputError error_at(std::string_view text, std::size_t at, std::string message) {
  const std::size_t before = std::min(at, text.size());
  const auto line =
      static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(before), '\n'));
  const std::size_t feed = before == 0 ? std::string_view::npos : text.rfind('\n', before - 1);
  const std::size_t line_start = feed == std::string_view::npos ? 0 : feed + 1;
  return InputError{line + 1, before - line_start + 1, std::move(message)};
}

// The same, for a fault of the whole line: no column.
InputError error_on_line(std::string_view text, std::size_t at, std::string message) {
  InputError error = error_at(text, at, std::move(message));
  error.column = 0;
  return error;
}

// The numbers of one byte list, which are the serialized value and wiped when they go, and where the
// list runs in the text.
struct ListedNumbers {
  std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> values;
  std::size_t opened = 0;  // just after the "["
  std::size_t closing = 0;

  // Where the k-th number starts, counting from 0; for k = the count, where the "]" is. Looked for only
  // when a message needs it: the list is known to be sound by then.
  [[nodiscard]] std::size_t start_of(std::string_view text, std::size_t k) const {
    if (k >= values.size()) return closing;
    std::size_t at = opened;
    for (std::size_t i = 0; i < k; ++i) at = text.find(',', at) + 1;
    return skip_whitespace(text, at);
  }
};

// The digits of the number that starts at `start`, whatever whitespace stands among them, as a message
// shows them: cut after shown_digits.
std::string digits_shown(std::string_view text, std::size_t start) {
  std::string digits;
  for (std::size_t at = skip_whitespace(text, start); at < text.size() && is_digit(text[at]);
       at = skip_whitespace(text, at + 1)) {
    if (digits.size() == shown_digits) return digits + "...";
    digits += text[at];
  }
  return digits;
}

// What a list may hold next: a first number or its "]", a number after a comma, more of a number.
enum class Expecting : std::uint8_t { First, Number, More };

std::string expected_in_list(Expecting expecting) {
  switch (expecting) {
    case Expecting::First: return "expected a number from 0 to 255 or " + quoted("]");
    case Expecting::Number: return "expected a number from 0 to 255";
    case Expecting::More: break;
  }
  return "expected a digit, " + quoted(",") + " or " + quoted("]");
}

// One number of a list as its digits come, whitespace among them or not.
struct Number {
  std::size_t start = 0;
  std::size_t digits = 0;
  unsigned value = 0;  // past 255, any value above it: reading no more digits cannot overflow

  void add(char digit) {
    ++digits;
    if (value <= 255) value = value * 10 + static_cast<unsigned>(digit - '0');
  }
};

std::optional<InputError> number_fault(std::string_view text, const Number& number) {
  if (number.digits > 1 && text[number.start] == '0') {
    return error_at(text, number.start,
                    "expected a number from 0 to 255 without leading zeros, found " + digits_shown(text, number.start));
  }
  if (number.value > 255) {
    return error_at(text, number.start, "expected a number from 0 to 255, found " + digits_shown(text, number.start));
  }
  return std::nullopt;
}

// A comma or the "]" where one may stand: after a number, or the "]" of an empty list.
bool ends_an_element(Expecting expecting, char c) {
  return (expecting == Expecting::More && (c == ',' || c == ']')) || (expecting == Expecting::First && c == ']');
}

// The numbers of the list whose "[" is just before `at`, and the position after its "]". Whitespace
// carries no meaning inside the brackets, a line break and the quoting after it neither: the numbers are
// what is left between the commas.
std::expected<std::size_t, InputError> read_list(std::string_view text, std::size_t at, ListedNumbers& numbers) {
  // Each number takes two bytes at least with its comma: room for all, so that growing leaves no copy
  // behind.
  numbers.opened = at;
  numbers.values.reserve((std::min(text.find(']', at), text.size()) - at) / 2 + 1);
  Expecting expecting = Expecting::First;
  Number number;
  for (;;) {
    const char c = at < text.size() ? text[at] : '\0';
    if (is_digit(c)) {
      if (expecting != Expecting::More) number = Number{at}, expecting = Expecting::More;
      number.add(c);
      ++at;
      continue;
    }
    if (at < text.size() && ends_an_element(expecting, c)) {
      if (expecting == Expecting::More) {
        if (auto fault = number_fault(text, number)) return std::unexpected(std::move(*fault));
        numbers.values.push_back(static_cast<std::uint8_t>(number.value));
      }
      ++at;
      if (c == ']') break;
      expecting = Expecting::Number;
      continue;
    }
    if (const std::size_t next = skip_whitespace(text, at); next != at) {
      at = next;
      continue;
    }
    return std::unexpected(error_at(text, at, expected_in_list(expecting) + found_at(text, at)));
  }
  numbers.closing = at - 1;
  return at;
}

std::string numbers_text(const ListedNumbers& numbers, std::size_t from, std::size_t count) {
  std::string text;
  for (std::size_t i = from; i < from + count; ++i) {
    if (i != from) text += ", ";
    text += std::to_string(numbers.values[i]);
  }
  return text;
}

constexpr std::string_view index_or_marker = "expected a layer index or the leaf marker (0, 0, 0, 0)";

// What tells the two lines apart: the opening text, and the name of the line and its leaf bytes in
// messages.
struct LineForm {
  std::string_view opening;
  std::string_view name;
};
constexpr LineForm key_form{key_opening, "key"};
constexpr LineForm flag_form{flag_opening, "flag"};

// Where a line's opening stands in the text.
struct Opening {
  std::size_t start;
  std::size_t end;
};

// The serialized value of the line that opens at `opening`; where its "!" ends. The leaf passes through
// vector registers as it is copied, and glibc's lazy binding saves them on the stack at the next first
// call of a library function: none keeps it.
template <std::size_t N>
struct ReadValue {
  ParsedValue<N> value;
  std::size_t end;
};
template <std::size_t N>
FLAGSEAL_CLEARS_REGISTERS std::expected<ReadValue<N>, InputError> read_value(std::string_view text, Opening opening,
                                                                             const LineForm& form) {
  const std::size_t opened = opening.end;
  if (opened >= text.size() || text[opened] != '[') {
    return std::unexpected(error_at(text, opened, "expected " + quoted("[") + found_at(text, opened)));
  }
  ListedNumbers numbers;
  auto closed = read_list(text, opened + 1, numbers);
  if (!closed) return std::unexpected(std::move(closed.error()));
  const std::size_t mark = skip_whitespace(text, *closed);
  if (mark >= text.size() || text[mark] != '!') {
    // What stands on the line of the "]" is at fault, or its end.
    const std::size_t at = std::min(mark, skip_blanks(text, *closed));
    return std::unexpected(error_at(text, at, "expected " + quoted("!") + found_at(text, at)));
  }
  auto value = parse_serialized<N>(numbers.values);
  if (value) return ReadValue<N>{std::move(*value), mark + 1};

  const ParseError& e = value.error();
  const std::size_t at = numbers.start_of(text, e.offset);
  const std::size_t left = numbers.values.size() - e.offset;
  switch (e.kind) {
    case ParseError::Kind::MissingLeafMarker:
      return std::unexpected(error_at(text, at, std::string(index_or_marker) + ", found the end of the list"));
    case ParseError::Kind::CutIndex:
      return std::unexpected(error_at(text, at,
                                      std::string(index_or_marker) + ", found only " + std::to_string(left) +
                                          (left == 1 ? " number" : " numbers")));
    case ParseError::Kind::UnknownIndex:
      return std::unexpected(
          error_at(text, at,
                   "expected a layer index (1, 0, 0, 0 or 2, 0, 0, 0) or the leaf marker (0, 0, 0, 0), found " +
                       numbers_text(numbers, e.offset, index_size)));
    case ParseError::Kind::LeafSize: break;
  }
  return std::unexpected(error_on_line(text, opening.start,
                                       "expected " + std::to_string(N) + " " + std::string(form.name) +
                                           " bytes after the layers, found " + std::to_string(left)));
}

// A line that holds a list, "[" and a digit, without an opening: the likeliest place of one that a copy
// spoiled beyond mending.
bool holds_a_list(std::string_view text, std::size_t at) {
  const std::string_view line = text.substr(at, std::min(text.find('\n', at), text.size()) - at);
  for (std::size_t open = line.find('['); open != std::string_view::npos; open = line.find('[', open + 1)) {
    const std::size_t next = skip_blanks(line, open + 1);
    if (next < line.size() && is_digit(line[next])) return true;
  }
  return false;
}

// The two values as they are found, in either order.
struct Found {
  std::optional<ParsedValue<key_size>> key;
  std::optional<ParsedValue<flag_size>> flag;
};

// The key line or the flag line opening at `at`, read into `found`; where its "!" ends, or nothing when
// neither opens there.
std::expected<std::optional<std::size_t>, InputError> read_named_line(std::string_view text, std::size_t at,
                                                                      Found& found) {
  const auto read = [&]<std::size_t N>(std::optional<ParsedValue<N>>& slot, const LineForm& form,
                                       std::size_t opened) -> std::expected<std::optional<std::size_t>, InputError> {
    if (slot) {
      return std::unexpected(error_at(text, at, "expected one " + std::string(form.name) + " line, found a second"));
    }
    auto value = read_value<N>(text, Opening{at, opened}, form);
    if (!value) return std::unexpected(std::move(value.error()));
    slot = std::move(value->value);
    return value->end;
  };
  if (const Match key = match_opening(text, at, key_opening); key.whole) return read(found.key, key_form, key.end);
  if (const Match flag = match_opening(text, at, flag_opening); flag.whole) {
    return read(found.flag, flag_form, flag.end);
  }
  return std::nullopt;
}

// A line is missing: where a line that holds a list stops matching the opening that it lacks, or the end
// of the input.
InputError missing(std::string_view text, const Found& found, std::optional<std::size_t> list_line) {
  const LineForm& form = found.key ? flag_form : key_form;
  if (!list_line) {
    return error_on_line(text, text.size(),
                         "expected the " + std::string(form.name) + " line, found the end of the input");
  }
  const std::size_t at = skip_quoting(text, *list_line);
  std::string_view opening = form.opening;
  std::size_t differs = match_opening(text, at, opening).end;
  if (!found.key && !found.flag) {
    if (const std::size_t flag = match_opening(text, at, flag_opening).end; flag > differs) {
      opening = flag_opening, differs = flag;
    }
  }
  return error_at(text, differs, "expected " + quoted(opening) + found_at(text, differs));
}

}  // namespace

std::string describe(const InputError& error) {
  std::string text = "line " + std::to_string(error.line);
  if (error.column != 0) text += ", column " + std::to_string(error.column);
  return text + ": " + error.message;
}

bool pair_complete(std::string_view text) noexcept {
  bool key = false;
  bool flag = false;
  // The lines as the parser walks them, each list taken from its "[" to the first "]" after it.
  std::size_t line = text.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
  while (line < text.size()) {
    std::size_t at = skip_quoting(text, line);
    for (;;) {
      bool* seen = &key;
      Match opening = match_opening(text, at, key_opening);
      if (!opening.whole) seen = &flag, opening = match_opening(text, at, flag_opening);
      if (!opening.whole || opening.end >= text.size() || text[opening.end] != '[') break;
      const std::size_t close = text.find(']', opening.end);
      if (close == std::string_view::npos) return false;
      *seen = true;
      at = skip_whitespace(text, close + 1);
      // The second line has ended once a line feed follows its "!", which a fold may have put on a line
      // of its own; or follows what stands there instead, which the parser reports.
      if (key && flag) return at < text.size() && text.find('\n', at + 1) != std::string_view::npos;
      if (at >= text.size() || text[at] != '!') break;
      at = skip_blanks(text, at + 1);
    }
    line = std::min(text.find('\n', at), text.size()) + 1;
  }
  return false;
}

std::expected<SealedPair, InputError> parse_sealed_pair(std::string_view text) {
  Found found;
  std::optional<std::size_t> list_line;
  std::size_t line = text.starts_with(byte_order_mark) ? byte_order_mark.size() : 0;
  while (line < text.size()) {
    std::size_t at = skip_quoting(text, line);
    bool named = false;
    // One line may hold both, one after the other.
    for (;;) {
      auto end = read_named_line(text, at, found);
      if (!end) return std::unexpected(std::move(end.error()));
      const std::optional<std::size_t> closed = *end;
      if (!closed) {
        if (!named) break;
        return std::unexpected(
            error_at(text, at, "expected the end of the line after " + quoted("!") + found_at(text, at)));
      }
      named = true;
      at = skip_blanks(text, *closed);
      if (at >= text.size() || text[at] == '\n') break;
    }
    if (!named && !list_line && holds_a_list(text, line)) list_line = line;
    line = std::min(text.find('\n', at), text.size()) + 1;
  }
  if (!found.key || !found.flag) return std::unexpected(missing(text, found, list_line));
  return SealedPair{std::move(*found.key), std::move(*found.flag)};
}

}  // namespace flagseal
