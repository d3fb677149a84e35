// The first steps of both programs: no core file, no other process of the user tracing them, and no
// signal for a failed write.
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

// The next step of both programs: ignores SIGPIPE and SIGXFSZ, so that a reader of standard output that
// has gone and a file-size limit show as a write that fails (EPIPE, EFBIG), which the program reports
// and leaves by its own way out, wiping, rather than being ended by the signal. Returns the name of the
// signal that could not be ignored ("SIGPIPE", "SIGXFSZ"), or nullptr. Allocates nothing.
[[nodiscard]] const char* ignore_write_signals() noexcept;

}  // namespace flagseal
