// Names in messages, quoted so that no byte of them can split a message or reach the terminal raw.
#pragma once

#include <string>
#include <string_view>

namespace flagseal {

// The name as coreutils' ls and rm quote one in their messages in the C locale: in single quotes, each
// run of bytes other than printable ASCII as a $'...' segment of C escapes, and a single quote as '\''.
// So the text is also the name as a shell reads it back. A name whose only awkward byte is the single
// quote reads better in double quotes, and gets them: "it's".
[[nodiscard]] std::string shell_quoted(std::string_view name);

}  // namespace flagseal
