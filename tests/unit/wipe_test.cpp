// The scrub of dead stack, and the wiping allocator with elements wider than a byte. (What the storage
// value's blocks hold when they are released is checked with the storage value.)
#include "wipe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "stack_layout.hpp"
#include "wiping_allocator.hpp"

namespace {

// Where a returned frame's bytes were.
volatile std::uintptr_t dead_frame = 0;
constexpr std::size_t frame_size = 512;

// Leaves a marked frame behind on the stack, as a cipher's locals would be.
[[gnu::noinline]] void leave_a_marked_frame() {
  unsigned char frame[frame_size];
  std::memset(frame, 0x5a, sizeof frame);
  dead_frame = reinterpret_cast<std::uintptr_t>(frame);
  asm volatile("" : : "r"(frame) : "memory");  // the marks are made, though nothing reads them
}

// Copies the dead bytes out at once, before any call of the test's own reuses that stack.
[[gnu::noinline]] std::array<unsigned char, frame_size> marks_left(bool scrub) {
  leave_a_marked_frame();
  if (scrub) flagseal::scrub_stack();
  std::array<unsigned char, frame_size> copy;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the frame's address, kept as a number once it has returned
  const auto* at = reinterpret_cast<const volatile unsigned char*>(dead_frame);
  for (std::size_t i = 0; i < frame_size; ++i) copy[i] = at[i];
  return copy;
}

std::size_t marked(const std::array<unsigned char, frame_size>& bytes) {
  return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), 0x5a));
}

using flagseal::test_support::frames_as_compiled;

TEST(ScrubStack, WipesWhatAReturnedCallLeftBelowTheCaller) {
  if (!frames_as_compiled) GTEST_SKIP() << "frames laid out by AddressSanitizer";
  ASSERT_GT(marked(marks_left(false)), frame_size / 2);  // the marks outlive the frame unless scrubbed
  EXPECT_EQ(marked(marks_left(true)), 0u);
}

// The blocks given back through sized operator delete while watching: their sizes and their bytes that
// were not zero by then.
bool watching = false;
std::size_t released_bytes = 0;
std::size_t released_unwiped = 0;

TEST(WipingAllocator, WipesEveryByteOfABlockOfWideElements) {
  flagseal::WipingAllocator<std::uint64_t> allocator;
  constexpr std::size_t n = 8;
  std::uint64_t* block = allocator.allocate(n);
  std::fill_n(block, n, ~std::uint64_t{0});
  released_bytes = released_unwiped = 0;
  watching = true;
  allocator.deallocate(block, n);
  watching = false;
  EXPECT_EQ(released_bytes, n * sizeof(std::uint64_t));
  EXPECT_EQ(released_unwiped, 0u);
}

}  // namespace

// Blocks come from malloc, as operator delete gives them back to free; the nothrow form too, which
// GoogleTest makes its test objects with from 1.15 on. Each out of line: inlined into a caller, g++ sees
// malloc's block go to operator delete, or operator new's go to free, and warns of a mismatch that the
// forms, replaced together, do not have.
[[gnu::noinline]] void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}
[[gnu::noinline]] void* operator new(std::size_t size) {
  void* p = operator new(size, std::nothrow);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t size) noexcept {
  if (watching) {
    released_bytes += size;
    const auto* bytes = static_cast<const unsigned char*>(p);
    released_unwiped +=
        static_cast<std::size_t>(std::count_if(bytes, bytes + size, [](unsigned char b) { return b != 0; }));
  }
  std::free(p);
}
