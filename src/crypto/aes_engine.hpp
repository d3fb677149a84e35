// What the encryption and the decryption share over BearSSL: the choice of engine and the wipe.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>

#include "aes256.hpp"

namespace flagseal::detail {

inline constexpr std::size_t aes_block_size = 16;

// BearSSL offers the raw block cipher only through its modes. CBC over a single block with an all-zero
// IV is exactly one application of the cipher: E(P xor 0) and D(C) xor 0.
using ZeroIv = std::array<unsigned char, aes_block_size>;

// The implementation for the engine, or null when this build or processor cannot run it.
template <class Class>
const Class* pick_engine(AesEngine engine, const Class* processor, const Class* software) noexcept {
  switch (engine) {
    case AesEngine::automatic: return processor != nullptr ? processor : software;
    case AesEngine::processor: return processor;
    case AesEngine::software: return software;
  }
  return nullptr;
}

// A key schedule is the key in another form, so it goes with its owner. The object dies right after, so
// the compiler would drop a plain memset as dead stores; the empty asm takes the address and may read
// any memory, which keeps them.
template <class Keys>
void wipe(Keys& keys) noexcept {
  std::memset(&keys, 0, sizeof keys);
  asm volatile("" : : "r"(&keys) : "memory");
}

}  // namespace flagseal::detail
