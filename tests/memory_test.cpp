// The replaced allocation functions: small blocks released with their size are handed out again.
#include <gtest/gtest.h>

#include <cstring>
#include <new>

namespace {

TEST(RecycledBlocks, ASizedReleaseIsReusedWithinItsSizeClass) {
  void* first = ::operator new(72);
  ::operator delete(first, 72);
  // 65 to 80 bytes share a class, and every block of the class holds the class's full size.
  void* second = ::operator new(80);
  EXPECT_EQ(second, first);
  std::memset(second, 0xab, 80);
  ::operator delete(second, 80);
}

TEST(RecycledBlocks, ABlockIsNotHandedToAnotherSizeClass) {
  void* small = ::operator new(40);
  ::operator delete(small, 40);
  void* other = ::operator new(72);
  EXPECT_NE(other, small);
  ::operator delete(other, 72);
  EXPECT_EQ(::operator new(40), small);  // still waiting in its class
}

}  // namespace
