// Fixed text of the failure report, written out here rather than taken from the program, so that the
// tests that watch a report check it against what it must say.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace flagseal::test_support {

// The line that follows the report's first when no backtrace was asked for.
inline constexpr std::string_view hint_line =
    "note: run with `FLAGSEAL_BACKTRACE=1` environment variable to display a backtrace\n";

// A request no allocator grants on any target: one byte more than malloc ever hands out.
inline constexpr std::size_t impossible_size = std::size_t{PTRDIFF_MAX} + 1;

}  // namespace flagseal::test_support
