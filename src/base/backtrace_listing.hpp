// The backtrace of a failure report: its style, chosen by the one environment variable the process
// reads, and the listing of the stack's frames on descriptor 2.
#pragma once

namespace flagseal {

inline constexpr char backtrace_variable[] = "FLAGSEAL_BACKTRACE";

enum class BacktraceStyle { Off, Short, Full };

// The style backtrace_variable selects: unset or "0" is off, "full" is full, any other value short. Read
// at the first call and then kept. Not signal-safe.
[[nodiscard]] BacktraceStyle process_backtrace_style();

// Writes "stack backtrace:", one entry per frame of the failure path (see short_backtrace.cpp) and, in
// the short style, the closing note. A frame is named by its function, or else by its module and the
// offset in it (`flagseal+0x1a2b`), and its file and line follow when the debug information has them.
// The first listing moves the process to the root directory, and opens the program's debug information.
// Allocates; not signal-safe. Holds the process's backtrace lock while it writes.
void write_backtrace(BacktraceStyle style);

}  // namespace flagseal
