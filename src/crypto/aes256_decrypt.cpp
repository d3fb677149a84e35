// AES-256 decryption over BearSSL, with nothing of the process layer.
#include <cstdlib>

#include "aes256.hpp"
#include "aes_engine.hpp"
#include "wipe.hpp"

namespace flagseal {

// Only a test names an engine that this processor lacks; a program that only decrypts has nobody to
// report that to, and going on would give bytes that are no decryption.
Aes256Decryptor::Aes256Decryptor(const Key& key, AesEngine engine) noexcept {
  const br_block_cbcdec_class* impl =
      aes_engine::pick(engine, br_aes_x86ni_cbcdec_get_vtable(), &br_aes_ct64_cbcdec_vtable);
  if (impl == nullptr) std::abort();
  impl->init(&keys_.vtable, key.data(), key.size());
}

Aes256Decryptor::~Aes256Decryptor() { wipe(keys_); }

void Aes256Decryptor::decrypt_block(Block block) const noexcept {
  aes_engine::ZeroIv iv{};
  keys_.vtable->run(&keys_.vtable, iv.data(), block.data(), block.size());
}

void decrypt_ecb(const AesKey& key, std::span<std::uint8_t> data, AesEngine engine) noexcept {
  {
    const Aes256Decryptor decipher(key, engine);
    for (std::size_t at = 0; at < data.size(); at += aes_engine::block_size) {
      decipher.decrypt_block(data.subspan(at).first<aes_engine::block_size>());
    }
  }
  scrub_stack();
}

}  // namespace flagseal
