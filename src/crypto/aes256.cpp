// AES-256 over Mbed TLS, on AES-NI where the processor has it.
#include "aes256.hpp"

#include <mbedtls/aesni.h>

#include "failure.hpp"

namespace flagseal {

// Mbed TLS refuses only key lengths other than 128, 192 or 256 bits and ECB never fails in software,
// so an error here means a broken library: nothing to report to the user, nothing to unwind for.
Aes256::Aes256(const Key& key) noexcept {
  mbedtls_aes_init(&context_);
  int status = 0;
#if defined(MBEDTLS_AESNI_C) && defined(__x86_64__)
  if (mbedtls_aesni_has_support(MBEDTLS_AESNI_AES) != 0) {
    // mbedtls_aes_setkey_enc would first build the software tables, which AES-NI never reads and
    // which cost more than the whole rest of the encryption. The round keys go where it would put
    // them, so mbedtls_aes_crypt_ecb takes its AES-NI path as usual.
    context_.nr = 14;
    context_.rk = context_.buf;
    status = mbedtls_aesni_setkey_enc(reinterpret_cast<unsigned char*>(context_.rk), key.data(), 256);
  } else
#endif
  {
    status = mbedtls_aes_setkey_enc(&context_, key.data(), 256);
  }
  if (status != 0) fatal_runtime_error("AES-256 key schedule set-up failed");
}

Aes256::~Aes256() { mbedtls_aes_free(&context_); }

void Aes256::encrypt_block(Block block) const noexcept {
  if (mbedtls_aes_crypt_ecb(&context_, MBEDTLS_AES_ENCRYPT, block.data(), block.data()) != 0) {
    fatal_runtime_error("AES-256 block encryption failed");
  }
}

}  // namespace flagseal
