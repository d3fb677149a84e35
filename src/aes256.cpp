// AES-256 over Mbed TLS, which picks AES-NI at run time where the processor has it.
#include "aes256.hpp"

#include "process.hpp"

namespace flagseal {

// Mbed TLS refuses only key lengths other than 128, 192 or 256 bits and ECB never fails in software,
// so an error here means a broken library: nothing to report to the user, nothing to unwind for.
Aes256::Aes256(const Key& key) noexcept {
  mbedtls_aes_init(&context_);
  if (mbedtls_aes_setkey_enc(&context_, key.data(), 256) != 0) {
    fatal_runtime_error("AES-256 key schedule set-up failed");
  }
}

Aes256::~Aes256() { mbedtls_aes_free(&context_); }

void Aes256::encrypt_block(Block block) const noexcept {
  if (mbedtls_aes_crypt_ecb(&context_, MBEDTLS_AES_ENCRYPT, block.data(), block.data()) != 0) {
    fatal_runtime_error("AES-256 block encryption failed");
  }
}

}  // namespace flagseal
