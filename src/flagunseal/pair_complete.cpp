// The end of a pair pasted at a terminal.
#include "pair_complete.hpp"

#include <cstddef>

namespace flagseal {

bool pair_complete(std::string_view text) noexcept {
  std::size_t at = 0;
  for (int list = 0; list < 2; ++list) {
    const std::size_t open = text.find('[', at);
    if (open == std::string_view::npos) return false;
    const std::size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos) return false;
    at = close + 1;
  }
  return text.find('\n', at) != std::string_view::npos;
}

}  // namespace flagseal
