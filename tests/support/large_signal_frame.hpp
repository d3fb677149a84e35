// The signal frame that probes/large_signal_frame.cpp makes the kernel seem to ask for.
#pragma once

namespace flagseal::test_support {

// More than 8192 bytes, as AMX's tile data or SVE's widest vectors make it.
inline constexpr unsigned long large_signal_frame = 20000;

}  // namespace flagseal::test_support
