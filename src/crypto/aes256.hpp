// AES-256 (FIPS 197): ECB over a buffer in each direction, and the block cipher beneath, a key schedule
// from 32 key bytes and single 16-byte blocks in place.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <bearssl_block.h>

#include "wipe.hpp"

namespace flagseal {

// The library's AES implementations that this build can take. `automatic` is the processor's AES
// instructions where it has them, the constant-time software otherwise; naming one is for tests.
enum class AesEngine { automatic, processor, software };

// Whether this build and this processor can run the engine.
[[nodiscard]] bool aes_engine_available(AesEngine engine) noexcept;

using AesKey = std::array<std::uint8_t, 32>;

// Every function here that runs the cipher clears the registers it may have used before it returns
// (FLAGSEAL_CLEARS_REGISTERS), so that no round key outlives the call there.

// ECB: each 16-byte block of data (its size a multiple of 16) replaced by its encryption, by itself.
// Leaves no copy of the key schedule in memory, in registers or in dead stack.
FLAGSEAL_CLEARS_REGISTERS void encrypt_ecb(const AesKey& key, std::span<std::uint8_t> data,
                                           AesEngine engine = AesEngine::automatic) noexcept;

// The inverse of encrypt_ecb under the same key, alike otherwise. Links nothing of the process layer.
FLAGSEAL_CLEARS_REGISTERS void decrypt_ecb(const AesKey& key, std::span<std::uint8_t> data,
                                           AesEngine engine = AesEngine::automatic) noexcept;

// Encryption. Each block is encrypted by itself: any chaining is the caller's. The key schedule is wiped
// on release; dead stack is the caller's to scrub (scrub_stack), as encrypt_ecb does.
class Aes256 {
 public:
  using Key = AesKey;
  using Block = std::span<std::uint8_t, 16>;

  // The 32 key bytes, byte 0 first, are the cipher key. An engine that is not available is a fatal
  // runtime error.
  FLAGSEAL_CLEARS_REGISTERS explicit Aes256(const Key& key, AesEngine engine = AesEngine::automatic) noexcept;
  ~Aes256();
  Aes256(const Aes256&) = delete;
  Aes256& operator=(const Aes256&) = delete;

  // Replaces the block by its encryption.
  FLAGSEAL_CLEARS_REGISTERS void encrypt_block(Block block) const noexcept;

 private:
  br_aes_gen_cbcenc_keys keys_;
};

// Decryption, the inverse of Aes256 under the same key; otherwise alike. Defined in a source of its own
// that reports nothing through the failure path, so that a program that only decrypts links nothing of
// the process layer.
class Aes256Decryptor {
 public:
  using Key = Aes256::Key;
  using Block = Aes256::Block;

  FLAGSEAL_CLEARS_REGISTERS explicit Aes256Decryptor(const Key& key, AesEngine engine = AesEngine::automatic) noexcept;
  ~Aes256Decryptor();
  Aes256Decryptor(const Aes256Decryptor&) = delete;
  Aes256Decryptor& operator=(const Aes256Decryptor&) = delete;

  // Replaces the block by its decryption.
  FLAGSEAL_CLEARS_REGISTERS void decrypt_block(Block block) const noexcept;
  // Replaces each 16-byte block of data (its size a multiple of 16) by its decryption, by itself.
  FLAGSEAL_CLEARS_REGISTERS void decrypt_blocks(std::span<std::uint8_t> data) const noexcept;

 private:
  br_aes_gen_cbcdec_keys keys_;
};

}  // namespace flagseal
