// Every text flagseal writes by itself: its command line's, its terminal's and its too-long failures'. A
// failure's message given at its check stands where the check is, in src/main.cpp.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "exit_status.hpp"
#include "terminal_intake.hpp"
#include "text_sink.hpp"

#ifndef FLAGSEAL_VERSION
#error "the build passes the project's version as FLAGSEAL_VERSION"
#endif

namespace flagseal {

inline constexpr std::string_view help =
    "usage: flagseal [--help | --version]\n"
    "Seals the flag read from standard input, up to 64 bytes, into two lines of numbers on standard\n"
    "output: the key line and the flag line. flagunseal, installed beside flagseal, recovers the flag\n"
    "from them.\n"
    "\n"
    "Give the flag without a newline, through a pipe or a file:\n"
    "  printf '%s' 'flag{...}' | flagseal\n"
    "  flagseal < flag.txt\n"
    "At a terminal, type or paste it (it is not shown) and end it with Ctrl-D; an Enter is part of it.\n"
    "\n"
    "  -h, --help  print this help and exit\n"
    "  --version   print the version and exit\n"
    "\n"
    "Exit status: 0 when both lines were written, 101 after a failure reported on standard error (a\n"
    "flag longer than 64 bytes, standard input unreadable, standard output unwritable), 2 when the\n"
    "command line is wrong.\n";

inline constexpr std::string_view version = "flagseal " FLAGSEAL_VERSION "\n";

// The argument is not repeated: what a user gave never reaches the terminal raw.
inline constexpr std::string_view usage_error =
    "flagseal: unknown argument: the flag is read from standard input\n"
    "usage: flagseal [--help | --version]\n";

// At a terminal: the start of each line the intake writes by itself, the prompt, the line after a
// resume, and the status when the echo cannot be turned off again.
inline constexpr TerminalTexts terminal_texts{
    "flagseal: ",
    "flagseal: type or paste the flag, then press Ctrl-D; it is not shown\n",
    "flagseal: resumed; the unfinished line was dropped: go on, then press Ctrl-D\n",
    status_seal_failed,
};

// At a terminal, once it is put back: "flagseal: sealing 12 bytes, the last a newline".
inline void put_what_is_sealed(TextSink& line, std::span<const std::uint8_t> flag) noexcept {
  line.put("flagseal: sealing ");
  line.put_decimal(flag.size());
  if (flag.empty()) {
    line.put(" bytes: an empty flag\n");
  } else {
    line.put(flag.size() == 1 ? " byte, " : " bytes, the last ");
    line.put(flag.back() == '\n' ? "a newline\n" : "not a newline\n");
  }
}

// The failure report's message for a flag longer than fits, and for one that only its Enter made so.
inline constexpr std::string_view too_long = "Flag too long: more than 64 bytes";
inline constexpr std::string_view too_long_by_an_enter =
    "Flag too long: more than 64 bytes, the Enter that ended the line counted as the 65th";

}  // namespace flagseal
