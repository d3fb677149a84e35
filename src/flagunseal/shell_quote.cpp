// Shell quoting of names, in the form coreutils gives them.
#include "shell_quote.hpp"

#include <algorithm>
#include <cstddef>

namespace flagseal {
namespace {

bool printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// What a shell takes as itself between double quotes: none of $ ` \ " !, nor anything that reads as a
// pattern or an operator. # and ~ only at the start of a name, as a shell sees them nowhere else.
bool plain_in_double_quotes(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view(" %+,-./:@]_'").find(c) != std::string_view::npos;
}

// A byte inside $'...': the C escape that has a letter, octal otherwise.
void append_escaped(std::string& out, unsigned char c) {
  static constexpr std::string_view letters = "abtnvfr";  // \a (7) to \r (13)
  out += '\\';
  if (c >= '\a' && c <= '\r') {
    out += letters[c - '\a'];
    return;
  }
  out += static_cast<char>('0' + (c >> 6));
  out += static_cast<char>('0' + ((c >> 3) & 7));
  out += static_cast<char>('0' + (c & 7));
}

}  // namespace

std::string shell_quoted(std::string_view name) {
  const bool plain_start = name.empty() || name[0] == '#' || name[0] == '~' || plain_in_double_quotes(name[0]);
  const bool only_plain =
      plain_start && std::ranges::all_of(name.substr(std::min<std::size_t>(name.size(), 1)), plain_in_double_quotes);
  if (only_plain && name.find('\'') != std::string_view::npos) return "\"" + std::string(name) + "\"";

  std::string out = "'";
  bool escaping = false;  // inside a $'...' segment rather than plain single quotes
  for (const char byte : name) {
    const auto c = static_cast<unsigned char>(byte);
    if (c == '\'') {
      out += "'\\''";  // ends either kind of quoting, then the quote escaped, then plain quotes again
      escaping = false;
    } else if (printable(c)) {
      if (escaping) out += "''";
      escaping = false;
      out += byte;
    } else {
      if (!escaping) out += "'$'";
      escaping = true;
      append_escaped(out, c);
    }
  }
  return out + "'";
}

}  // namespace flagseal
