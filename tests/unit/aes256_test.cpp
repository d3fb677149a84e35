#include "aes256.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "stack_layout.hpp"

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> from_hex(std::string_view hex) {
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) {
    auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
    bytes[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return bytes;
}

struct KnownAnswer {
  const char* name;
  std::string_view key;
  std::array<std::string_view, 4> plain;  // empty: fewer blocks
  std::array<std::string_view, 4> cipher;
};

struct Engine {
  const char* name;
  flagseal::AesEngine engine;
};

void PrintTo(const KnownAnswer& kat, std::ostream* os) { *os << kat.name; }
void PrintTo(const Engine& engine, std::ostream* os) { *os << engine.name; }

// Every engine the build can take: the one this processor takes is not the only one that must be right.
constexpr Engine engines[] = {
    {"Automatic", flagseal::AesEngine::automatic},
    {"Processor", flagseal::AesEngine::processor},
    {"Software", flagseal::AesEngine::software},
};

class Aes256KnownAnswer : public testing::TestWithParam<std::tuple<Engine, KnownAnswer>> {
 protected:
  void SetUp() override {
    if (!flagseal::aes_engine_available(engine())) GTEST_SKIP() << "no AES instructions on this processor";
  }
  static flagseal::AesEngine engine() { return std::get<0>(GetParam()).engine; }
  static const KnownAnswer& kat() { return std::get<1>(GetParam()); }
};

// One cipher encrypts its blocks one after another, in place, each by itself; the decryptor under the
// same key takes each back.
TEST_P(Aes256KnownAnswer, EncryptsAndDecryptsBlocksInPlace) {
  const flagseal::Aes256 cipher(from_hex<32>(kat().key), engine());
  const flagseal::Aes256Decryptor decipher(from_hex<32>(kat().key), engine());
  for (std::size_t i = 0; i < kat().plain.size() && !kat().plain[i].empty(); ++i) {
    auto block = from_hex<16>(kat().plain[i]);
    cipher.encrypt_block(block);
    EXPECT_EQ(block, from_hex<16>(kat().cipher[i])) << "block " << i;
    decipher.decrypt_block(block);
    EXPECT_EQ(block, from_hex<16>(kat().plain[i])) << "block " << i;
  }
}

// ECB over a buffer is the block cipher applied to each block.
TEST_P(Aes256KnownAnswer, EcbOverABufferIsEachBlockByItself) {
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> expected;
  for (std::size_t i = 0; i < kat().plain.size() && !kat().plain[i].empty(); ++i) {
    const auto plain = from_hex<16>(kat().plain[i]);
    const auto cipher = from_hex<16>(kat().cipher[i]);
    data.insert(data.end(), plain.begin(), plain.end());
    expected.insert(expected.end(), cipher.begin(), cipher.end());
  }
  const std::vector<std::uint8_t> plain = data;
  flagseal::encrypt_ecb(from_hex<32>(kat().key), data, engine());
  EXPECT_EQ(data, expected);
  flagseal::decrypt_ecb(from_hex<32>(kat().key), data, engine());
  EXPECT_EQ(data, plain);
}

// Decryption takes its blocks four to a call: past the fourth, and in a last call of fewer, each block is
// still decrypted by itself.
TEST_P(Aes256KnownAnswer, EcbDecryptionPastFourBlocksIsEachBlockByItself) {
  std::size_t known = 0;
  while (known < kat().plain.size() && !kat().plain[known].empty()) ++known;
  std::vector<std::uint8_t> data;
  std::vector<std::uint8_t> expected;
  for (std::size_t i = 0; i < 7; ++i) {
    const auto plain = from_hex<16>(kat().plain[(i * 3) % known]);
    const auto cipher = from_hex<16>(kat().cipher[(i * 3) % known]);
    data.insert(data.end(), cipher.begin(), cipher.end());
    expected.insert(expected.end(), plain.begin(), plain.end());
  }
  flagseal::decrypt_ecb(from_hex<32>(kat().key), data, engine());
  EXPECT_EQ(data, expected);
}

// A cipher object's bytes once it is gone: the key schedule must not be among them.
template <class Cipher>
bool leaves_only_zeros(const flagseal::AesKey& key, flagseal::AesEngine engine) {
  alignas(Cipher) unsigned char storage[sizeof(Cipher)];
  std::destroy_at(std::construct_at(reinterpret_cast<Cipher*>(storage), key, engine));
  return std::all_of(std::begin(storage), std::end(storage), [](unsigned char b) { return b == 0; });
}

TEST_P(Aes256KnownAnswer, KeySchedulesAreWipedOnRelease) {
  const auto key = from_hex<32>(kat().key);
  EXPECT_TRUE(leaves_only_zeros<flagseal::Aes256>(key, engine()));
  EXPECT_TRUE(leaves_only_zeros<flagseal::Aes256Decryptor>(key, engine()));
}

using flagseal::test_support::frames_as_compiled;

// Out of any frame, so that only what the calls left can be found below the caller's.
constexpr std::size_t dead_span = flagseal::scrubbed_stack_size;
std::array<unsigned char, dead_span> dead_stack;
flagseal::AesKey dead_stack_key;
std::array<std::uint8_t, 64> dead_stack_data;

constexpr unsigned char paint = 0x5a;

// The frame address of a call made from the caller: where the caller's callees' frames begin.
[[gnu::noinline]] std::uintptr_t callee_frame() { return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)); }

// Paints the stack that one ECB call will take, runs it, and copies that stack out before any other
// call reuses it.
[[gnu::noinline]] void copy_dead_stack_after_ecb(bool decrypting, flagseal::AesEngine engine) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the stack below this frame, by its address
  auto* low = reinterpret_cast<volatile unsigned char*>(callee_frame() - dead_span);
  for (std::size_t i = 0; i < dead_span; ++i) low[i] = paint;
  if (decrypting) {
    flagseal::decrypt_ecb(dead_stack_key, dead_stack_data, engine);
  } else {
    flagseal::encrypt_ecb(dead_stack_key, dead_stack_data, engine);
  }
  for (std::size_t i = 0; i < dead_span; ++i) dead_stack[i] = low[i];
}

class EcbDeadStack : public testing::TestWithParam<Engine> {};

// The key schedule is built in the callees' frames; the scrub after each call leaves none of it, nor the
// key, in the stack they took, on every engine. The first two round keys of AES-256 are the key's halves.
TEST_P(EcbDeadStack, HoldsNeitherTheKeyNorItsScheduleAfterEitherDirection) {
  if (!frames_as_compiled) GTEST_SKIP() << "frames laid out by AddressSanitizer";
  if (!flagseal::aes_engine_available(GetParam().engine)) GTEST_SKIP() << "no AES instructions on this processor";
  dead_stack_key = from_hex<32>("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  for (const bool decrypting : {false, true}) {
    copy_dead_stack_after_ecb(decrypting, GetParam().engine);
    for (std::size_t half = 0; half < 2; ++half) {
      const auto* start = dead_stack_key.begin() + 16 * half;
      EXPECT_EQ(std::search(dead_stack.begin(), dead_stack.end(), start, start + 16), dead_stack.end())
          << "half " << half << " of the key, " << (decrypting ? "decrypting" : "encrypting");
    }
    // What the call left that is neither the paint nor zeroed: the scrubbing function's own frame holds
    // a return address and a few saved words (7 bytes today, with g++); unscrubbed, the schedule's frames
    // leave hundreds of bytes, in the software engine's bit-sliced forms too.
    const auto left =
        std::count_if(dead_stack.begin(), dead_stack.end(), [](unsigned char b) { return b != 0 && b != paint; });
    EXPECT_LE(left, 128) << (decrypting ? "decrypting" : "encrypting");
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, EcbDeadStack, testing::ValuesIn(engines),
                         [](const testing::TestParamInfo<Engine>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Vectors, Aes256KnownAnswer,
    testing::Combine(testing::ValuesIn(engines),
                     testing::Values(
                         // FIPS 197, appendix C.3.
                         KnownAnswer{"Fips197C3",
                                     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
                                     {"00112233445566778899aabbccddeeff"},
                                     {"8ea2b7ca516745bfeafc49904b496089"}},
                         // SP 800-38A, F.1.5 ECB-AES256.Encrypt: equal treatment of consecutive blocks, no chaining.
                         KnownAnswer{"Sp80038aEcb",
                                     "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
                                     {"6bc1bee22e409f96e93d7e117393172a", "ae2d8a571e03ac9c9eb76fac45af8e51",
                                      "30c81c46a35ce411e5fbc1191a0a52ef", "f69f2445df4f9b17ad2b417be66c3710"},
                                     {"f3eed1bdb5d2a03c064b5a7e3db181f8", "591ccb10d410ed26dc5ba74a31362870",
                                      "b6ed21b99ca6f4f9f153e7b1beafed1d", "23304b7a39f9f3ff067d8d8f9e24ecc7"}})),
    [](const testing::TestParamInfo<std::tuple<Engine, KnownAnswer>>& info) {
      return std::string(std::get<0>(info.param).name) + std::get<1>(info.param).name;
    });

}  // namespace
