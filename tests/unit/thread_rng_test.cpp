#include "thread_rng.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "case_names.hpp"
#include "failure.hpp"
#include "run_process.hpp"

namespace {

// What the getrandom below delivers. Pattern sources give every thread the same seed bytes, so that
// streams can be compared.
enum class Source { Kernel, Pattern, Trickle, Fail };
std::atomic<Source> source{Source::Kernel};
std::atomic<int> fail_code{0};
thread_local std::uint8_t pattern_next = 0;
thread_local int calls = 0;

}  // namespace

// Fault injection: defined in the test program, this takes the place of libc's getrandom for it.
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  auto* out = static_cast<std::uint8_t*>(buffer);
  const int call = calls++;
  switch (source.load()) {
    case Source::Kernel: return syscall(SYS_getrandom, buffer, length, flags);
    case Source::Pattern:
      for (size_t i = 0; i < length; ++i) out[i] = pattern_next++;
      return static_cast<ssize_t>(length);
    case Source::Trickle:  // the same bytes, one per call, every other call interrupted
      if (call % 2 == 0) {
        errno = EINTR;
        return -1;
      }
      out[0] = pattern_next++;
      return 1;
    case Source::Fail: break;
  }
  errno = fail_code.load();
  return -1;
}

namespace {

using flagseal::test_support::ByName;

class ThreadRngTest : public testing::Test {
 protected:
  ~ThreadRngTest() override { source = Source::Kernel; }
};

// Runs body on a thread of its own, which has no generator yet.
template <class Body>
std::vector<std::uint8_t> on_fresh_thread(Body body) {
  std::vector<std::uint8_t> drawn;
  std::thread([&] { body(drawn); }).join();
  return drawn;
}

void draw(flagseal::ThreadRng& rng, std::size_t count, std::vector<std::uint8_t>& into) {
  for (std::size_t i = 0; i < count; ++i) into.push_back(rng.next_byte());
}

TEST_F(ThreadRngTest, SecondHandleContinuesTheStreamOfTheFirst) {
  source = Source::Pattern;
  const auto whole = on_fresh_thread([](auto& drawn) {
    flagseal::ThreadRng rng = flagseal::thread_rng();
    draw(rng, 600, drawn);  // more than one block of generated output
  });
  const auto split = on_fresh_thread([](auto& drawn) {
    {
      flagseal::ThreadRng first = flagseal::thread_rng();
      draw(first, 32, drawn);
    }
    flagseal::ThreadRng second = flagseal::thread_rng();
    draw(second, 568, drawn);
  });
  EXPECT_EQ(whole, split);
  EXPECT_FALSE(std::equal(whole.begin(), whole.begin() + 32, whole.begin() + 32)) << "stream repeats itself";
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  std::string hex;
  for (const std::uint8_t byte : bytes) {
    hex += "0123456789abcdef"[byte >> 4];
    hex += "0123456789abcdef"[byte & 15];
  }
  return hex;
}

// The stream is the ChaCha20 keystream (RFC 8439) under the seed as key, nonce zero, block counter from
// zero, byte by byte: two blocks, as openssl computes them for the key 00 01 ... 1f.
TEST_F(ThreadRngTest, StreamIsTheChaCha20KeystreamOfTheSeed) {
  source = Source::Pattern;
  const auto drawn = on_fresh_thread([](auto& drawn) {
    flagseal::ThreadRng rng = flagseal::thread_rng();
    draw(rng, 128, drawn);
  });
  EXPECT_EQ(to_hex(drawn),
            "39fd2b7dd9c5196a8dbd0377b8dc4a498a35d86fbcde6accb2cc7d4cd8ea24922b23cce7a26023ab3f0eef693ac87f64"
            "258235eab1f7a32dc22762a0485b410c18b84231ade6a6d113615c61af434e27f8b1f3f5e1ad5b5cecf8fc122a35755c"
            "7208086dd1ee3c5d9d815824640e003c9ba0f65ede5d59ce0d2a4a7f31955acd");
}

TEST_F(ThreadRngTest, SeedsFromTheKernelOnceOnTheFirstHandle) {
  on_fresh_thread([](auto&) {
    EXPECT_EQ(calls, 0);
    flagseal::ThreadRng first = flagseal::thread_rng();
    const int after_seeding = calls;
    EXPECT_GT(after_seeding, 0);
    std::vector<std::uint8_t> drawn;
    draw(first, 1000, drawn);
    flagseal::ThreadRng second = flagseal::thread_rng();
    draw(second, 1000, drawn);
    EXPECT_EQ(calls, after_seeding);
  });
}

TEST_F(ThreadRngTest, EachThreadHasItsOwnGenerator) {
  auto draw_64 = [](auto& drawn) {
    flagseal::ThreadRng rng = flagseal::thread_rng();
    draw(rng, 64, drawn);
  };
  // Seeded alike, two threads' generators start alike: neither continues the other's state.
  source = Source::Pattern;
  EXPECT_EQ(on_fresh_thread(draw_64), on_fresh_thread(draw_64));
  source = Source::Kernel;
  EXPECT_NE(on_fresh_thread(draw_64), on_fresh_thread(draw_64));
}

TEST_F(ThreadRngTest, SeedingRetriesInterruptedAndShortReads) {
  auto draw_64 = [](auto& drawn) {
    flagseal::ThreadRng rng = flagseal::thread_rng();
    draw(rng, 64, drawn);
  };
  source = Source::Pattern;
  const auto whole = on_fresh_thread(draw_64);
  source = Source::Trickle;
  EXPECT_EQ(on_fresh_thread(draw_64), whole);
}

TEST_F(ThreadRngTest, ByteValuesAreUniform) {
  constexpr int per_value = 2000;
  std::vector<int> counts(256);
  flagseal::ThreadRng rng = flagseal::thread_rng();
  for (int i = 0; i < 256 * per_value; ++i) ++counts[rng.next_byte()];
  double chi_square = 0;
  for (int count : counts) chi_square += double(count - per_value) * (count - per_value) / per_value;
  // 255 degrees of freedom: mean 255, standard deviation 22.6; 420 is beyond 7 of them.
  EXPECT_LT(chi_square, 420.0);
}

struct SeedFailure {
  const char* name;
  int code;
  const char* display;
};

void PrintTo(const SeedFailure& failure, std::ostream* os) { *os << failure.name; }

class ThreadRngSeedFailure : public testing::TestWithParam<SeedFailure> {};

TEST_P(ThreadRngSeedFailure, IsFatalWithTheKernelsError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process whose main thread has no generator
  const SeedFailure failure = GetParam();
  const std::string first_line = std::string(
                                     "^thread 'main' panicked at 'failed to initialise the thread's random "
                                     "generator: ") +
                                 failure.display +
                                 "', src/crypto/thread_rng\\.cpp:[0-9]+:[0-9]+\n"
                                 "note: [^\n]*\n$";  // the hint, and nothing after it
  EXPECT_EXIT(
      {
        unsetenv("FLAGSEAL_BACKTRACE");
        source = Source::Fail;
        fail_code = failure.code;
        std::exit(flagseal::run_process(
            [] {
              (void)flagseal::thread_rng();
              flagseal::write_stderr("generator made\n");
            },
            0, nullptr));
      },
      testing::ExitedWithCode(101), first_line);
}

INSTANTIATE_TEST_SUITE_P(Errors, ThreadRngSeedFailure,
                         testing::Values(SeedFailure{"Enosys", ENOSYS, "Function not implemented \\(os error 38\\)"},
                                         SeedFailure{"Eio", EIO, "Input/output error \\(os error 5\\)"}),
                         ByName());

}  // namespace
