// An allocator that wipes each block before it gives it back, for containers that hold a secret: a
// container that grows leaves no copy of its old contents in a released block.
#pragma once

#include <cstddef>
#include <memory>

#include "wipe.hpp"

namespace flagseal {

template <class T>
struct WipingAllocator {
  using value_type = T;

  WipingAllocator() = default;
  template <class U>
  constexpr WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}

  // Through std::allocator, which gives the size back to operator delete where the compiler has sized
  // deallocation (clang 16 does not by default).
  [[nodiscard]] T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  friend bool operator==(const WipingAllocator& /*a*/, const WipingAllocator<U>& /*b*/) noexcept {
    return true;
  }
};

}  // namespace flagseal
