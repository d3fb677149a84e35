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

// What a terminal in bracketed-paste mode sends before and after a paste, wherever the paste falls.
constexpr std::string_view paste_markers[] = {"\x1b[200~", "\x1b[201~"};

std::size_t paste_marker_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(std::min(at, text.size()));
  for (const std::string_view marker : paste_markers) {
    if (rest.starts_with(marker)) return marker.size();
  }
  return 0;
}

// The length of the blank at `at`, or 0: a space or tab, a carriage return, a vertical tab or form feed,
// one of the Unicode spaces, or a paste marker. Never a line feed, which ends a line.
std::size_t blank_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 0;
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') return 1;
  if (c == 0x1b) return paste_marker_at(text, at);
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

// What a pager or an editor shows at the start of a line it wrapped: mutt's "+", vim's showbreak arrows.
constexpr std::string_view wrap_marks[] = {"+", "\u21aa", "\u2192", "\u21b3"};

// At the start of a line that goes on from the one before: its indentation, its mail quoting, and the
// wrap marks, in any order.
std::size_t skip_continuation(std::string_view text, std::size_t at) {
  for (;;) {
    at = skip_blanks(text, at);
    if (at < text.size() && text[at] == '>') {
      ++at;
      continue;
    }
    const std::string_view rest = text.substr(std::min(at, text.size()));
    const auto* const mark =
        std::ranges::find_if(wrap_marks, [rest](std::string_view m) { return rest.starts_with(m); });
    if (mark == std::end(wrap_marks)) return at;
    at += mark->size();
  }
}

// Blanks and line feeds, and what a wrap, a fold or a reply puts where it breaks a line: a
// quoted-printable soft break ("=" ending the line), and the quoting and wrap marks at the start of the
// line a line feed opens. None of them can be part of a number.
std::size_t skip_whitespace(std::string_view text, std::size_t at) {
  for (;;) {
    at = skip_blanks(text, at);
    if (at < text.size() && text[at] == '=') {
      const std::size_t feed = skip_blanks(text, at + 1);
      if (feed < text.size() && text[feed] == '\n') at = feed;
    }
    if (at >= text.size() || text[at] != '\n') return at;
    at = skip_continuation(text, at + 1);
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
  std::size_t end;        // after the opening, or the first position that differs
  bool ended = false;     // it differs only in that the text ends: more of it may still match
  std::size_t blank = 0;  // where the whitespace that the match skipped last begins, up to `end` or the end
};
Match match_opening(std::string_view text, std::size_t at, std::string_view opening) {
  // A difference shows where it begins: at the whitespace before it, when there is some.
  std::size_t before = at;
  for (std::size_t i = 0; i < opening.size(); ++i) {
    const char expected = opening[i];
    before = at;
    if (i != 0) at = skip_whitespace(text, at);
    if (expected == ' ') continue;
    if (expected == '\'' && apostrophe_at(text, at) != 0) {
      at += apostrophe_at(text, at);
    } else if (at < text.size() && text[at] == expected) {
      ++at;
    } else {
      return {false, before, at >= text.size(), before};
    }
  }
  return {true, at, false, before};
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

// What tells the two lines apart: the opening text, and the name of the line and its leaf bytes in
// messages.
struct LineForm {
  std::string_view opening;
  std::string_view name;
};
constexpr LineForm key_form{key_opening, "key"};
constexpr LineForm flag_form{flag_opening, "flag"};

// The line whose opening, followed by its "[", stands at `at`, or nothing. Each opening starts with a
// letter that appears in neither again ("H", "A"), so where one fails to match no other can begin
// before the position that differs.
const LineForm* listed_opening_at(std::string_view text, std::size_t at) {
  if (at >= text.size() || (text[at] != 'H' && text[at] != 'A')) return nullptr;
  const LineForm& form = text[at] == 'H' ? key_form : flag_form;
  const Match match = match_opening(text, at, form.opening);
  return match.whole && match.end < text.size() && text[match.end] == '[' ? &form : nullptr;
}

std::string count_of(std::size_t n, std::string_view what) {
  return std::to_string(n) + " " + std::string(what) + (n == 1 ? "" : "s");
}

// Where a list's content ends so far (after its last digit or comma), how many numbers it holds by then,
// and what may come next.
struct ListEnd {
  std::size_t content_end;
  std::size_t held;
  Expecting expecting;
};

// What stands at `at` in a list, where none of it may: the end of the input, or another line's opening,
// where the list was cut; anything else, in its place.
InputError list_fault(std::string_view text, std::size_t at, const ListEnd& end, const LineForm& form) {
  const LineForm* other = listed_opening_at(text, at);
  if (at < text.size() && other == nullptr) {
    return error_at(text, at, expected_in_list(end.expecting) + found_at(text, at));
  }
  const std::string where = other == nullptr ? std::string("and the input ends")
                                             : "and a " + std::string(other->name) + " line opens after it";
  return error_at(text, end.content_end,
                  "the " + std::string(form.name) + " line is cut here, before its " + quoted("]") + ", holding " +
                      count_of(end.held, "number") + ", " + where + ": copy the whole line again, up to its " +
                      quoted("]!"));
}

// The numbers of the list whose "[" is just before `at`, and the position after its "]". Whitespace
// carries no meaning inside the brackets, a line break and what marks or quotes it neither: the numbers
// are what is left between the commas. A list that the input ends inside, or that another line opens
// inside, was cut short by the copy.
std::expected<std::size_t, InputError> read_list(std::string_view text, std::size_t at, ListedNumbers& numbers,
                                                 const LineForm& form) {
  // Each number takes two bytes at least with its comma: room for all, so that growing leaves no copy
  // behind.
  numbers.opened = at;
  numbers.values.reserve((std::min(text.find(']', at), text.size()) - at) / 2 + 1);
  Expecting expecting = Expecting::First;
  Number number;
  std::size_t content_end = at;  // after the last digit or comma
  for (;;) {
    const char c = at < text.size() ? text[at] : '\0';
    if (is_digit(c)) {
      if (expecting != Expecting::More) number = Number{at}, expecting = Expecting::More;
      number.add(c);
      content_end = ++at;
      continue;
    }
    if (at < text.size() && ends_an_element(expecting, c)) {
      if (expecting == Expecting::More) {
        if (auto fault = number_fault(text, number)) return std::unexpected(std::move(*fault));
        numbers.values.push_back(static_cast<std::uint8_t>(number.value));
      }
      content_end = ++at;
      if (c == ']') break;
      expecting = Expecting::Number;
      continue;
    }
    if (const std::size_t next = skip_whitespace(text, at); next != at) {
      at = next;
      continue;
    }
    const std::size_t held = numbers.values.size() + (expecting == Expecting::More ? 1 : 0);
    return std::unexpected(list_fault(text, at, ListEnd{content_end, held, expecting}, form));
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
  auto closed = read_list(text, opened + 1, numbers, form);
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
// spoiled beyond mending. A paste marker's "[" is none.
bool holds_a_list(std::string_view text, std::size_t at) {
  const std::string_view line = text.substr(at, std::min(text.find('\n', at), text.size()) - at);
  for (std::size_t open = line.find('['); open != std::string_view::npos; open = line.find('[', open + 1)) {
    if (open != 0 && paste_marker_at(line, open - 1) != 0) continue;
    const std::size_t next = skip_blanks(line, open + 1);
    if (next < line.size() && is_digit(line[next])) return true;
  }
  return false;
}

// The values as they are found, in either order, each where it first stands and where one that differs
// from it first stands: the same line again is the same pair again, another is a second pair.
template <std::size_t N>
struct Seen {
  std::optional<ParsedValue<N>> value;
  std::size_t at = 0;
  std::optional<std::size_t> other_at;
};
struct Found {
  Seen<key_size> key;
  Seen<flag_size> flag;
};

// The key line or the flag line opening at `at`, read into `found`; where its "!" ends.
std::expected<std::size_t, InputError> read_named_line(std::string_view text, std::size_t at, const LineForm& form,
                                                       const Match& opening, Found& found) {
  const auto read = [&]<std::size_t N>(Seen<N>& seen) -> std::expected<std::size_t, InputError> {
    auto value = read_value<N>(text, Opening{at, opening.end}, form);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!seen.value) {
      seen.value = std::move(value->value);
      seen.at = at;
    } else if (!seen.other_at && *seen.value != value->value) {
      seen.other_at = at;
    }
    return value->end;
  };
  if (&form == &key_form) return read(found.key);
  return read(found.flag);
}

bool is_hex_digit(char c) { return is_digit(c) || (c >= 'A' && c <= 'F'); }

// Lines of 20 characters or more, all of them base64's: what a mail's body in base64 is made of.
std::size_t base64_lines(std::string_view text) {
  const auto is_base64 = [](char c) {
    return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '+' || c == '/' || c == '=';
  };
  std::size_t count = 0;
  for (std::size_t line = 0; line < text.size();) {
    const std::size_t end = std::min(text.find('\n', line), text.size());
    std::string_view body = text.substr(line, end - line);
    if (body.ends_with('\r')) body.remove_suffix(1);
    if (body.size() >= 20 && std::ranges::all_of(body, is_base64)) ++count;
    line = end + 1;
  }
  return count;
}

// Quoted-printable's escapes: "=" and two hex digits in upper case.
std::size_t hex_escapes(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = text.find('='); at != std::string_view::npos; at = text.find('=', at + 1)) {
    if (at + 2 < text.size() && is_hex_digit(text[at + 1]) && is_hex_digit(text[at + 2])) ++count;
  }
  return count;
}

// An HTML entity: "&#39;", "&#x27;", "&rsquo;". Its ";" is looked for only as far as an entity reaches,
// which keeps the search linear in the text.
bool holds_an_entity(std::string_view text) {
  constexpr std::size_t longest = 8;  // from the "&" to the ";"
  const auto in_a_name = [](char c) { return c >= 'a' && c <= 'z'; };
  const auto in_a_number = [](char c) { return is_hex_digit(c) || c == 'x' || (c >= 'a' && c <= 'f'); };
  for (std::size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
    const std::size_t semicolon = text.substr(at, longest + 1).find(';');
    if (semicolon == std::string_view::npos || semicolon < 3) continue;
    const std::string_view name = text.substr(at + 1, semicolon - 1);
    const bool entity =
        name[0] == '#' ? std::all_of(name.begin() + 1, name.end(), in_a_number) : std::ranges::all_of(name, in_a_name);
    if (entity) return true;
  }
  return false;
}

// What the input looks like when it holds no pair but an encoding that hides one, and how to read it.
std::string_view encoding_hint(std::string_view text) {
  if (base64_lines(text) >= 2) {
    return "; the input looks like a mail's body in base64: open the mail in a mail reader and copy the pair "
           "from there, or decode the body with base64 -d";
  }
  if (hex_escapes(text) >= 2) {
    return "; the input looks like a mail's body in quoted-printable (=E2=80=99 and the like): open the mail in "
           "a mail reader and copy the pair from there";
  }
  if (holds_an_entity(text)) {
    return "; the input looks like HTML, its characters written as entities (&#39; and the like): open it in a "
           "browser and copy the pair from there";
  }
  return "";
}

// A line is missing: where a line that holds a list stops matching the opening that it lacks, or the end
// of the input.
InputError missing(std::string_view text, const Found& found, std::optional<std::size_t> list_line) {
  const LineForm& form = found.key.value ? flag_form : key_form;
  const std::string_view hint = found.key.value || found.flag.value ? "" : encoding_hint(text);
  if (!list_line) {
    return error_on_line(
        text, text.size(),
        "expected the " + std::string(form.name) + " line, found the end of the input" + std::string(hint));
  }
  const std::size_t at = skip_quoting(text, *list_line);
  std::string_view opening = form.opening;
  std::size_t differs = match_opening(text, at, opening).end;
  if (!found.key.value && !found.flag.value) {
    if (const std::size_t flag = match_opening(text, at, flag_opening).end; flag > differs) {
      opening = flag_opening, differs = flag;
    }
  }
  return error_at(text, differs, "expected " + quoted(opening) + found_at(text, differs) + std::string(hint));
}

// The line, counted from 1, that `at` is on.
std::size_t line_of(std::string_view text, std::size_t at) { return error_at(text, at, {}).line; }

std::string lines_of(std::string_view text, std::size_t key, std::size_t flag) {
  const std::size_t a = line_of(text, std::min(key, flag));
  const std::size_t b = line_of(text, std::max(key, flag));
  return a == b ? "on line " + std::to_string(a) : "on lines " + std::to_string(a) + " and " + std::to_string(b);
}

// Two pairs that differ: where the first difference stands, and the lines of each pair.
InputError two_pairs(std::string_view text, const Found& found) {
  const std::size_t key = found.key.other_at.value_or(found.key.at);
  const std::size_t flag = found.flag.other_at.value_or(found.flag.at);
  const std::size_t first =
      std::min(found.key.other_at.value_or(text.size()), found.flag.other_at.value_or(text.size()));
  return error_on_line(text, first,
                       "expected one pair, or the same pair again, found two different pairs, " +
                           lines_of(text, found.key.at, found.flag.at) + " and " + lines_of(text, key, flag) +
                           ": give flagunseal one of them");
}

// Whether the text is UTF-16, as a text editor saves "Unicode": with its byte order mark, in either
// order, or little-endian without one, where most bytes at odd offsets are zero and fewer at even ones.
enum class Utf16 : std::uint8_t { No, LittleEndian, BigEndian };
Utf16 utf16_form(std::string_view text) {
  if (text.starts_with("\xff\xfe")) return Utf16::LittleEndian;
  if (text.starts_with("\xfe\xff")) return Utf16::BigEndian;
  std::size_t odd = 0;
  std::size_t even = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '\0') ++(at % 2 == 0 ? even : odd);
  }
  return odd * 2 > text.size() / 2 && even * 4 < odd ? Utf16::LittleEndian : Utf16::No;
}

using DecodedText = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

void put_utf8(DecodedText& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xe0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
}

// The UTF-16 text in UTF-8, without its byte order mark; what is no UTF-16 becomes U+FFFD, which no
// number holds.
DecodedText decoded_utf16(std::string_view text, Utf16 form) {
  const bool little = form == Utf16::LittleEndian;
  const auto unit = [&](std::size_t at) -> char32_t {
    const auto first = static_cast<unsigned char>(text[at]);
    const auto second = static_cast<unsigned char>(text[at + 1]);
    return little ? first | (second << 8) : (first << 8) | second;
  };
  DecodedText out;
  out.reserve(text.size() / 2 * 3 + 3);
  std::size_t at = text.starts_with("\xff\xfe") || text.starts_with("\xfe\xff") ? 2 : 0;
  for (; at + 1 < text.size(); at += 2) {
    char32_t c = unit(at);
    if (c >= 0xd800 && c <= 0xdbff && at + 3 < text.size() && unit(at + 2) >= 0xdc00 && unit(at + 2) <= 0xdfff) {
      c = 0x10000 + ((c - 0xd800) << 10) + (unit(at + 2) - 0xdc00);
      at += 2;
    } else if (c >= 0xd800 && c <= 0xdfff) {
      c = 0xfffd;
    }
    put_utf8(out, c);
  }
  if (at < text.size()) put_utf8(out, 0xfffd);
  return out;
}

// A line's opening, where it stands and what it matched; no form where there is none.
struct Named {
  std::size_t at = 0;
  const LineForm* form = nullptr;
  Match match{};
};

// The opening at `start`, where a line starts after its quoting: that line, "[" or not, so that a fault
// after its opening is named where it stands.
Named opening_at_line_start(std::string_view text, std::size_t start) {
  if (start >= text.size() || (text[start] != 'H' && text[start] != 'A')) return {};
  const LineForm& form = text[start] == 'H' ? key_form : flag_form;
  const Match match = match_opening(text, start, form.opening);
  if (!match.whole) return {};
  return Named{start, &form, match};
}

// Elsewhere on the line that ends at `end`, from `at` on, an opening followed by its "[": looked for in
// this line alone, which keeps the search linear in the text. What stands before it, and after a "!",
// is prose.
Named opening_on_line(std::string_view text, std::size_t at, std::size_t end) {
  const std::string_view line = text.substr(0, end);
  for (std::size_t candidate = line.find_first_of("HA", at); candidate != std::string_view::npos;
       candidate = line.find_first_of("HA", candidate + 1)) {
    if (const LineForm* form = listed_opening_at(text, candidate)) {
      return Named{candidate, form, match_opening(text, candidate, form->opening)};
    }
  }
  return {};
}

std::expected<SealedPair, InputError> parse_utf8(std::string_view text) {
  Found found;
  std::optional<std::size_t> list_line;
  for (std::size_t line = 0; line < text.size();) {
    std::size_t end = std::min(text.find('\n', line), text.size());
    Named named = opening_at_line_start(text, skip_quoting(text, line));
    if (named.form == nullptr) named = opening_on_line(text, line, end);
    if (named.form == nullptr && !list_line && holds_a_list(text, line)) list_line = line;
    // One line may hold both, one after the other, and prose around them.
    while (named.form != nullptr) {
      auto closed = read_named_line(text, named.at, *named.form, named.match, found);
      if (!closed) return std::unexpected(std::move(closed.error()));
      end = std::min(text.find('\n', *closed), text.size());
      named = opening_on_line(text, *closed, end);
    }
    line = end + 1;
  }
  if (!found.key.value || !found.flag.value) return std::unexpected(missing(text, found, list_line));
  if (found.key.other_at || found.flag.other_at) return std::unexpected(two_pairs(text, found));
  return SealedPair{std::move(*found.key.value), std::move(*found.flag.value)};
}

}  // namespace

std::string describe(const InputError& error) {
  std::string text = "line " + std::to_string(error.line);
  if (error.column != 0) text += ", column " + std::to_string(error.column);
  return text + ": " + error.message;
}

PairWatch::Step PairWatch::wait_on_blanks(std::string_view text, std::size_t from) noexcept {
  // Skipping goes on from any line feed it passed as it would from `from`: from the last, the rest of
  // the text is looked at again only as far as its last line.
  const std::size_t feed = text.substr(from).rfind('\n');
  blank_from_ = feed == std::string_view::npos ? from : from + feed;
  return Step::Wait;
}

PairWatch::Step PairWatch::close_list(std::string_view text) noexcept {
  const std::size_t close = text.find(']', searched_);
  if (close == std::string_view::npos) {
    searched_ = text.size();
    return Step::Wait;
  }
  searched_ = close;
  // The "!" may be folded onto a line of its own that is still to come; what stands there instead
  // ends the line too, as the parser reports.
  const std::size_t mark = skip_whitespace(text, close + 1);
  if (mark >= text.size()) return wait_on_blanks(text, close + 1);
  (list_is_key_ ? key_ : flag_) = true;
  list_ = std::string_view::npos;
  from_ = text[mark] == '!' ? mark + 1 : mark;
  return Step::Go;
}

PairWatch::Step PairWatch::open_list(std::string_view text) noexcept {
  const std::size_t candidate = text.find_first_of("HA", from_);
  if (candidate == std::string_view::npos) {
    from_ = text.size();
    return Step::Wait;
  }
  const LineForm& form = text[candidate] == 'H' ? key_form : flag_form;
  const Match match = match_opening(text, candidate, form.opening);
  // An opening that the text ends inside is looked at again once there is more.
  if ((match.whole && match.end >= text.size()) || match.ended) {
    from_ = candidate;
    return wait_on_blanks(text, match.blank);
  }
  if (!match.whole || text[match.end] != '[') {
    from_ = candidate + 1;
    return Step::Go;
  }
  list_ = match.end;
  searched_ = match.end + 1;
  list_is_key_ = &form == &key_form;
  return Step::Go;
}

bool PairWatch::complete(std::string_view text) noexcept {
  if (blank_from_ != std::string_view::npos) {
    if (skip_whitespace(text, blank_from_) >= text.size()) {
      (void)wait_on_blanks(text, blank_from_);
      return in_hand();
    }
    blank_from_ = std::string_view::npos;
  }
  // On past the pair too, to the end of the text: the parser reads a list that opens after the pair on
  // the line read last, the same pair again, and it is waited for.
  while ((list_ != std::string_view::npos ? close_list(text) : open_list(text)) == Step::Go) {
  }
  return in_hand();
}

bool pair_complete(std::string_view text) noexcept { return PairWatch{}.complete(text); }

bool in_utf16(std::string_view text) noexcept { return utf16_form(text) != Utf16::No; }

std::expected<SealedPair, InputError> parse_sealed_pair(std::string_view text) {
  const Utf16 form = utf16_form(text);
  if (form == Utf16::No) return parse_utf8(text);
  const DecodedText decoded = decoded_utf16(text, form);
  return parse_utf8(decoded);
}

}  // namespace flagseal
