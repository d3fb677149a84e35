// The exit statuses of both programs, one name for each meaning.
#pragma once

namespace flagseal {

// Either program: it did what it was asked (flagseal wrote both lines, flagunseal the flag or a text).
inline constexpr int status_success = 0;
// Either program: the command line is wrong; the usage is on standard error and nothing was read.
inline constexpr int status_usage = 2;
// flagseal: a failure, reported on standard error (the failure report, or a line from the terminal
// intake), the run unwound or ended where it stood.
inline constexpr int status_seal_failed = 101;
// flagunseal: no flag recovered or written, said in one line on standard error: the input is not a
// sealed pair or shows damage, a file could not be read or written, memory ran out, or the run could not
// be made non-dumpable or confined.
inline constexpr int status_unseal_failed = 1;

}  // namespace flagseal
