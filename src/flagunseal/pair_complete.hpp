// Whether the text pasted at a terminal holds the whole pair, so that the read can end with no Ctrl-D.
#pragma once

#include <string_view>

namespace flagseal {

// True once the text holds two bracketed lists, each closed, and the line of the second has ended with a
// newline after its "]": the key line and the flag line as flagseal prints them, in whatever form a copy
// left them. Knows nothing of the numbers, which the parser reads afterwards.
[[nodiscard]] bool pair_complete(std::string_view text) noexcept;

}  // namespace flagseal
