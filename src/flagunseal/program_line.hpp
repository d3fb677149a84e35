// The start of every line flagunseal writes on standard error by itself, and the lines made with it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "text_sink.hpp"

namespace flagseal {

inline constexpr std::string_view program_prefix = "flagunseal: ";

// One line of flagunseal's own: "flagunseal: ", the parts in turn, a newline.
[[nodiscard]] inline std::string program_line(std::initializer_list<std::string_view> parts) {
  std::string line(program_prefix);
  for (const std::string_view part : parts) line += part;
  line += '\n';
  return line;
}

// The same line put into out, for where nothing may allocate (the SIGSYS handler, the runtime's end,
// memory run out); what does not fit is dropped.
inline void put_program_line(TextSink& out, std::initializer_list<std::string_view> parts) noexcept {
  out.put(program_prefix);
  for (const std::string_view part : parts) out.put(part);
  out.put("\n");
}

}  // namespace flagseal
