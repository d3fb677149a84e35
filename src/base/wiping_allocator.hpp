// An allocator that wipes each block before it gives it back, for containers that hold a secret: a
// container that grows leaves no copy of its old contents in a released block.
#pragma once

#include <cstddef>
#include <new>

#include "wipe.hpp"

namespace flagseal {

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  constexpr WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}

  [[nodiscard]] T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    ::operator delete(p, n * sizeof(T));
  }

  template <class U>
  friend bool operator==(const WipingAllocator& /*a*/, const WipingAllocator<U>& /*b*/) noexcept {
    return true;
  }
};

}  // namespace flagseal
