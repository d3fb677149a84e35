// The replaced allocation functions: small blocks released with their size are handed out again, and a
// request that cannot be met stops with its own size.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>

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

// Where blocks that are never released go, so that the compiler keeps the requests.
void* volatile last_block = nullptr;

// With no address space left to grow the heap, requests are met from what is there until none can be.
[[noreturn]] void allocate_until_refused(std::size_t size) {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_AS, &none);
  for (;;) last_block = ::operator new(size);
}

// The stop names the size that was asked for, not the size of the class that would have met it.
class MemoryExhausted : public testing::TestWithParam<std::size_t> {};

TEST_P(MemoryExhausted, NamesTheRequestedSize) {
  const std::size_t size = GetParam();
  EXPECT_EXIT(allocate_until_refused(size), testing::KilledBySignal(SIGABRT),
              "^memory allocation of " + std::to_string(size) + " bytes failed\n$");
}

// 0 and 1 to 128 are recycled size classes (128 the last); 129 is the first size that is not.
INSTANTIATE_TEST_SUITE_P(SmallAndLarge, MemoryExhausted, testing::Values(0, 1, 40, 128, 129),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return "Size" + std::to_string(info.param);
                         });

}  // namespace
