// The replaced allocation functions: a request that cannot be met stops with its own size.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstddef>
#include <new>
#include <string>

namespace {

// Where blocks that are never released go, so that the compiler keeps the requests.
void* volatile last_block = nullptr;

// With no address space left to grow the heap, requests are met from what is there until none can be.
[[noreturn]] void allocate_until_refused(std::size_t size) {
  const rlimit none{0, 0};
  setrlimit(RLIMIT_AS, &none);
  for (;;) last_block = ::operator new(size);
}

// The stop names the size that was asked for, whatever the allocator would have rounded it to.
class MemoryExhausted : public testing::TestWithParam<std::size_t> {};

TEST_P(MemoryExhausted, NamesTheRequestedSize) {
  const std::size_t size = GetParam();
  EXPECT_EXIT(allocate_until_refused(size), testing::KilledBySignal(SIGABRT),
              "^memory allocation of " + std::to_string(size) + " bytes failed\n$");
}

// An empty request, and sizes either side of 128 bytes.
INSTANTIATE_TEST_SUITE_P(SmallAndLarge, MemoryExhausted, testing::Values(0, 1, 40, 128, 129),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           return "Size" + std::to_string(info.param);
                         });

}  // namespace
