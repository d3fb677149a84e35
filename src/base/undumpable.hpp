// The first step of both programs: no core file, and no other process of the user tracing them.
#pragma once

#include <string_view>

namespace flagseal {

// Makes the process non-dumpable (PR_SET_DUMPABLE 0) and sets its core limit to 0, before it holds any
// secret: no core file is written whichever way it ends (non-dumpable also stops a piped core handler,
// which ignores the limit), and no other process of the same user can trace it or read its memory.
// When a call fails, writes one line on descriptor 2, `prefix` then "cannot make the process
// non-dumpable: ", the call and libc's text for its error, and returns false: the caller stops before
// it reads anything. Allocates nothing; signal-safe.
[[nodiscard]] bool make_undumpable(std::string_view prefix) noexcept;

}  // namespace flagseal
