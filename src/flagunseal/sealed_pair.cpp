// Reading the key line and the flag line: their text first, then the serialized values in their lists.
#include "sealed_pair.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "wipe.hpp"
#include "wiping_allocator.hpp"

namespace flagseal {
namespace {

// A longer run of digits is shown cut, followed by "...".
constexpr std::size_t shown_digits = 10;

// What a text editor on Windows may put at the start of a file, invisible in most others.
constexpr std::string_view byte_order_mark = "\xef\xbb\xbf";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string hex_byte(unsigned char c) {
  static constexpr std::string_view digits = "0123456789abcdef";
  return {'0', 'x', digits[c >> 4], digits[c & 0xf]};
}

// What chat clients, mail clients and word processors put in place of the characters they "improve":
// the UTF-8 form, the code point and its name, and what it replaced.
struct LookAlike {
  std::string_view utf8;
  std::string_view name;
};
constexpr LookAlike look_alikes[] = {
    {"\u2018", "U+2018 LEFT SINGLE QUOTATION MARK, a typographic apostrophe"},
    {"\u2019", "U+2019 RIGHT SINGLE QUOTATION MARK, a typographic apostrophe"},
    {"\u201c", "U+201C LEFT DOUBLE QUOTATION MARK, a typographic quote"},
    {"\u201d", "U+201D RIGHT DOUBLE QUOTATION MARK, a typographic quote"},
    {"\u00a0", "U+00A0 NO-BREAK SPACE"},
    {"\u202f", "U+202F NARROW NO-BREAK SPACE"},
};

// ", found " and what stands at `at`: a printable character as itself, a byte order mark, a typographic
// quote or a no-break space by name, any other byte in hex, or the end of the line.
std::string found_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return ", found the end of the line";
  if (text.substr(at).starts_with(byte_order_mark)) return ", found a byte order mark";
  for (const LookAlike& look_alike : look_alikes) {
    if (text.substr(at).starts_with(look_alike.utf8)) return ", found " + std::string(look_alike.name);
  }
  const auto c = static_cast<unsigned char>(text[at]);
  if (c < 0x20 || c >= 0x7f) return ", found byte " + hex_byte(c);
  return ", found \"" + std::string(1, text[at]) + "\"";
}

std::string shown(std::string_view digits) {
  if (digits.size() <= shown_digits) return std::string(digits);
  return std::string(digits.substr(0, shown_digits)) + "...";
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

struct Line {
  std::size_t number;
  std::string_view text;   // without its indentation, its line feed and the carriage return before it
  std::size_t indent = 0;  // the spaces and tabs before the text, which columns count
};

class LineReader {
 public:
  explicit LineReader(std::string_view text) : rest_(text) {}

  // The next line that is not empty or blank, without its indentation, or nothing at the end of the
  // input.
  std::optional<Line> next_nonblank() {
    while (!done_) {
      ++number_;
      std::string_view text = rest_;
      if (const std::size_t feed = rest_.find('\n'); feed != std::string_view::npos) {
        text = rest_.substr(0, feed);
        rest_.remove_prefix(feed + 1);
      } else {
        done_ = true;
      }
      if (text.ends_with('\r')) text.remove_suffix(1);
      const std::size_t indent = std::min(text.find_first_not_of(" \t"), text.size());
      text.remove_prefix(indent);
      if (!text.empty()) return Line{number_, text, indent};
    }
    return std::nullopt;
  }

  // The line the input ends on, once next_nonblank has found nothing more.
  [[nodiscard]] std::size_t end_line() const { return number_; }

 private:
  std::string_view rest_;
  std::size_t number_ = 0;
  bool done_ = false;
};

std::unexpected<InputError> error_at(const Line& line, std::size_t at, std::string message) {
  return std::unexpected(InputError{line.number, line.indent + at + 1, std::move(message)});
}

// A Markdown code fence: three or more backticks or tildes, and perhaps a word that names the language.
bool is_fence(std::string_view text) {
  if (!text.starts_with("```") && !text.starts_with("~~~")) return false;
  std::size_t at = std::min(text.find_first_not_of(text[0]), text.size());
  at = std::min(text.find_first_not_of(" \t", at), text.size());
  const auto is_word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '_' || c == '+';
  };
  while (at < text.size() && is_word(text[at])) ++at;
  return text.find_first_not_of(" \t", at) == std::string_view::npos;
}

constexpr std::string_view wrapped = "the line looks wrapped: join it with the next";

// Mail clients and editors leave spaces and tabs at the end of a line; after the closing "!" they are
// dropped, as a carriage return is.
Line without_trailing_blanks(Line line) {
  const std::size_t last = line.text.find_last_not_of(" \t");
  if (last != std::string_view::npos && line.text[last] == '!') line.text = line.text.substr(0, last + 1);
  return line;
}

// Printable text only: a control byte gets its own message, wherever else the line goes wrong. A tab
// among the blanks after a "!" is no fault of its own: what follows them is.
std::optional<std::unexpected<InputError>> control_byte_in(const Line& line) {
  bool after_exclamation_mark = false;
  for (std::size_t at = 0; at < line.text.size(); ++at) {
    const auto c = static_cast<unsigned char>(line.text[at]);
    if (c == '\t' && after_exclamation_mark) continue;
    if (c < 0x20 || c == 0x7f) return error_at(line, at, "unexpected control byte " + hex_byte(c));
    if (c != ' ') after_exclamation_mark = c == '!';
  }
  return std::nullopt;
}

// The line opens with `opening`, or the error at the first byte that differs. Quoted mail is named as
// such, since its ">" is what a reply adds to every line.
std::optional<std::unexpected<InputError>> opening_error(const Line& line, std::string_view opening) {
  const std::string_view text = line.text;
  const auto at = static_cast<std::size_t>(std::ranges::mismatch(text, opening).in1 - text.begin());
  if (at == opening.size()) return std::nullopt;
  std::string message = "expected " + quoted(opening) + found_at(text, at);
  if (at == 0 && text.starts_with('>')) message += " (quoted mail): remove the quoting";
  return error_at(line, at, std::move(message));
}

// The numbers of one byte list, where each starts in its line, and where its "]" is. The numbers are the
// serialized value, and their widths tell of it too: both are wiped when they go.
struct ListedNumbers {
  std::vector<std::uint8_t, WipingAllocator<std::uint8_t>> values;
  std::vector<std::size_t, WipingAllocator<std::size_t>> starts;
  std::size_t closing = 0;

  // Where the k-th number starts, counting from 0; for k = the count, where the "]" is.
  [[nodiscard]] std::size_t start_of(std::size_t k) const { return k < starts.size() ? starts[k] : closing; }
};

// One number from 0 to 255 at `at`, appended to `numbers`; the position after it.
std::expected<std::size_t, InputError> read_number(const Line& line, std::size_t at, ListedNumbers& numbers) {
  const std::string_view text = line.text;
  std::size_t end = at;
  while (end < text.size() && is_digit(text[end])) ++end;
  const std::string_view digits = text.substr(at, end - at);
  if (digits.empty() && at == text.size() && !numbers.values.empty()) {
    return error_at(line, at, "expected a number from 0 to 255, found the end of the line: " + std::string(wrapped));
  }
  if (digits.empty()) {
    const std::string alternative = numbers.values.empty() ? " or " + quoted("]") : "";
    return error_at(line, at, "expected a number from 0 to 255" + alternative + found_at(text, at));
  }
  if (digits.size() > 1 && digits[0] == '0') {
    return error_at(line, at, "expected a number from 0 to 255 without leading zeros, found " + shown(digits));
  }
  // Four digits already make more than 255, and reading no more of them cannot overflow.
  unsigned value = 0;
  for (char d : digits.substr(0, 4)) value = value * 10 + static_cast<unsigned>(d - '0');
  if (value > 255) return error_at(line, at, "expected a number from 0 to 255, found " + shown(digits));
  numbers.values.push_back(static_cast<std::uint8_t>(value));
  numbers.starts.push_back(at);
  return end;
}

// What follows a number, at `at`, is neither ", " nor "]".
std::unexpected<InputError> separator_error(const Line& line, std::size_t at) {
  if (at + 1 == line.text.size() && line.text[at] == ',') {
    return error_at(
        line, at + 1,
        "expected " + quoted(" ") + " after " + quoted(",") + ", found the end of the line: " + std::string(wrapped));
  }
  if (at < line.text.size() && line.text[at] == ',') {
    return error_at(line, at + 1, "expected " + quoted(" ") + " after " + quoted(",") + found_at(line.text, at + 1));
  }
  return error_at(line, at, "expected " + quoted(", ") + " or " + quoted("]") + found_at(line.text, at));
}

// The numbers of one line: the opening, "[", numbers from 0 to 255 separated by ", ", "]" and "!".
std::expected<ListedNumbers, InputError> read_byte_list(const Line& line, std::string_view opening) {
  const std::string_view text = line.text;
  if (auto wrong = opening_error(line, opening)) return *wrong;
  std::size_t at = opening.size();
  if (!text.substr(at).starts_with('[')) return error_at(line, at, "expected " + quoted("[") + found_at(text, at));
  ++at;
  // Each number takes three bytes at least with its ", ": room for all, so that growing leaves no copy
  // behind.
  ListedNumbers numbers;
  const std::size_t most = (text.size() - at) / 3 + 1;
  numbers.values.reserve(most);
  numbers.starts.reserve(most);
  const bool empty = text.substr(at).starts_with(']');
  while (!empty) {
    const auto end = read_number(line, at, numbers);
    if (!end) return std::unexpected(end.error());
    at = *end;
    if (text.substr(at).starts_with(']')) break;
    if (!text.substr(at).starts_with(", ")) return separator_error(line, at);
    at += 2;
  }
  numbers.closing = at;
  ++at;
  if (!text.substr(at).starts_with('!')) return error_at(line, at, "expected " + quoted("!") + found_at(text, at));
  ++at;
  if (at != text.size()) {
    // Blanks may follow, as long as nothing else does: the fault is the first other byte.
    const std::size_t other = std::min(text.find_first_not_of(" \t", at), text.size());
    if (text.substr(other).starts_with(flag_opening)) {
      return error_at(line, other,
                      "expected the end of the line after " + quoted("!") +
                          ", found the flag line: the two lines are joined into one: break the line before it");
    }
    return error_at(line, other, "expected the end of the line after " + quoted("!") + found_at(text, other));
  }
  return numbers;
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

// What tells the two lines apart: the opening text, and the name of the leaf bytes in messages.
struct LineForm {
  std::string_view opening;
  std::string_view leaf_name;
};
constexpr LineForm key_form{key_opening, "key"};
constexpr LineForm flag_form{flag_opening, "flag"};

// One line's serialized value. The leaf passes through vector registers as it is copied, and glibc's
// lazy binding saves them on the stack at the next first call of a library function: none keeps it.
template <std::size_t N>
FLAGSEAL_CLEARS_REGISTERS std::expected<ParsedValue<N>, InputError> read_value(const Line& read, const LineForm& form) {
  const Line line = without_trailing_blanks(read);
  if (auto control = control_byte_in(line)) return *control;
  auto numbers = read_byte_list(line, form.opening);
  if (!numbers) return std::unexpected(std::move(numbers.error()));
  auto value = parse_serialized<N>(numbers->values);
  if (value) return std::move(*value);

  const ParseError& e = value.error();
  const std::size_t at = numbers->start_of(e.offset);
  const std::size_t left = numbers->values.size() - e.offset;
  switch (e.kind) {
    case ParseError::Kind::MissingLeafMarker:
      return error_at(line, at, std::string(index_or_marker) + ", found the end of the list");
    case ParseError::Kind::CutIndex:
      return error_at(
          line, at,
          std::string(index_or_marker) + ", found only " + std::to_string(left) + (left == 1 ? " number" : " numbers"));
    case ParseError::Kind::UnknownIndex:
      return error_at(line, at,
                      "expected a layer index (1, 0, 0, 0 or 2, 0, 0, 0) or the leaf marker (0, 0, 0, 0), found " +
                          numbers_text(*numbers, e.offset, index_size));
    case ParseError::Kind::LeafSize: break;
  }
  return std::unexpected(InputError{line.number, 0,
                                    "expected " + std::to_string(N) + " " + std::string(form.leaf_name) +
                                        " bytes after the layers, found " + std::to_string(left)});
}

}  // namespace

std::string describe(const InputError& error) {
  std::string text = "line " + std::to_string(error.line);
  if (error.column != 0) text += ", column " + std::to_string(error.column);
  return text + ": " + error.message;
}

std::expected<SealedPair, InputError> parse_sealed_pair(std::string_view text) {
  LineReader lines(text);
  std::optional<Line> key_line = lines.next_nonblank();
  while (key_line && is_fence(key_line->text)) key_line = lines.next_nonblank();
  if (!key_line) {
    return std::unexpected(InputError{lines.end_line(), 0, "expected the key line, found the end of the input"});
  }
  if (key_line->text.starts_with(flag_opening)) {
    return std::unexpected(InputError{key_line->number, 0, "expected the key line first, found the flag line"});
  }
  auto key = read_value<key_size>(*key_line, key_form);
  if (!key) return std::unexpected(std::move(key.error()));

  const std::optional<Line> flag_line = lines.next_nonblank();
  if (!flag_line) {
    return std::unexpected(InputError{lines.end_line(), 0, "expected the flag line, found the end of the input"});
  }
  auto flag = read_value<flag_size>(*flag_line, flag_form);
  if (!flag) return std::unexpected(std::move(flag.error()));

  std::optional<Line> extra = lines.next_nonblank();
  while (extra && is_fence(extra->text)) extra = lines.next_nonblank();
  if (extra) {
    return error_at(*extra, 0, "expected the end of the input after the flag line" + found_at(extra->text, 0));
  }
  return SealedPair{std::move(*key), std::move(*flag)};
}

}  // namespace flagseal
