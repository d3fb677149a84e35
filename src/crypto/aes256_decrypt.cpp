// AES-256 decryption over Mbed TLS's public interface.
#include <cstdlib>

#include "aes256.hpp"

namespace flagseal {

// Mbed TLS refuses only key lengths other than 128, 192 or 256 bits and software ECB never fails, so
// an error means a broken library. There is no one to report it to that could do better than stop,
// and going on would print bytes that are no decryption.
Aes256Decryptor::Aes256Decryptor(const Key& key) noexcept {
  mbedtls_aes_init(&context_);
  if (mbedtls_aes_setkey_dec(&context_, key.data(), 256) != 0) std::abort();
}

Aes256Decryptor::~Aes256Decryptor() { mbedtls_aes_free(&context_); }

void Aes256Decryptor::decrypt_block(Block block) const noexcept {
  if (mbedtls_aes_crypt_ecb(&context_, MBEDTLS_AES_DECRYPT, block.data(), block.data()) != 0) std::abort();
}

}  // namespace flagseal
