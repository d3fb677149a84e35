// AES-256 (FIPS 197) as a block cipher: one key schedule, single 16-byte blocks in place.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include <mbedtls/aes.h>

namespace flagseal {

// Encrypt direction only; the chaining, if any, is the caller's. The key schedule is wiped on release.
class Aes256 {
 public:
  using Key = std::array<std::uint8_t, 32>;
  using Block = std::span<std::uint8_t, 16>;

  // The 32 key bytes, byte 0 first, are the cipher key.
  explicit Aes256(const Key& key) noexcept;
  ~Aes256();
  Aes256(const Aes256&) = delete;
  Aes256& operator=(const Aes256&) = delete;

  // Replaces the block by its encryption.
  void encrypt_block(Block block) const noexcept;

 private:
  // Mbed TLS takes the context as non-const even for encryption, which leaves it unchanged.
  mutable mbedtls_aes_context context_;
};

// Decrypt direction, the inverse cipher: what reading a sealed flag back needs. Defined in a source
// of its own, which needs nothing but the library, so that a program that only decrypts links nothing
// of the process layer. The key schedule is wiped on release.
class Aes256Decryptor {
 public:
  using Key = Aes256::Key;
  using Block = Aes256::Block;

  explicit Aes256Decryptor(const Key& key) noexcept;
  ~Aes256Decryptor();
  Aes256Decryptor(const Aes256Decryptor&) = delete;
  Aes256Decryptor& operator=(const Aes256Decryptor&) = delete;

  // Replaces the block by its decryption.
  void decrypt_block(Block block) const noexcept;

 private:
  mutable mbedtls_aes_context context_;
};

}  // namespace flagseal
