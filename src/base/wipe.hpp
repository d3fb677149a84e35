// The one way a secret is cleared: explicit_bzero, which the compiler may not drop as a dead store even
// when the memory is never read again.
#pragma once

#include <string.h>  // explicit_bzero
#include <cstddef>
#include <span>
#include <type_traits>

namespace flagseal {

inline void wipe(void* data, std::size_t size) noexcept { explicit_bzero(data, size); }

template <class T, std::size_t N>
void wipe(std::span<T, N> bytes) noexcept {
  explicit_bzero(bytes.data(), bytes.size_bytes());
}

// An object whose bytes are its whole value: a key, a key schedule, a buffer of plain bytes.
template <class T>
requires std::is_trivially_copyable_v<T>
void wipe(T& object) noexcept { explicit_bzero(&object, sizeof object); }

}  // namespace flagseal
