// The memory-exhaustion stop, called by the replaced allocation functions on every failed request.
#pragma once

#include <cstddef>

namespace flagseal {

// "memory allocation of <size> bytes failed\n" on descriptor 2, then abort. Formats without allocating.
// Signal-safe.
[[noreturn]] void on_memory_exhausted(std::size_t size) noexcept;

}  // namespace flagseal
