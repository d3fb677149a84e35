// What the encryption and the decryption share over BearSSL: the choice of engine, the single-block call.
#pragma once

#include <array>
#include <cstddef>

#include "aes256.hpp"

namespace flagseal::aes_engine {

inline constexpr std::size_t block_size = 16;

// BearSSL offers the raw block cipher only through its modes. CBC over a single block with an all-zero
// IV is exactly one application of the cipher: E(P xor 0) and D(C) xor 0.
using ZeroIv = std::array<unsigned char, block_size>;

// The implementation for the engine, or null when this build or processor cannot run it.
template <class Class>
const Class* pick(AesEngine engine, const Class* processor, const Class* software) noexcept {
  switch (engine) {
    case AesEngine::automatic: return processor != nullptr ? processor : software;
    case AesEngine::processor: return processor;
    case AesEngine::software: return software;
  }
  return nullptr;
}

}  // namespace flagseal::aes_engine
