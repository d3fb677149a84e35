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
      detail::pick_engine(engine, br_aes_x86ni_cbcdec_get_vtable(), &br_aes_ct64_cbcdec_vtable);
  if (impl == nullptr) std::abort();
  impl->init(&keys_.vtable, key.data(), key.size());
}

Aes256Decryptor::~Aes256Decryptor() { wipe(keys_); }

void Aes256Decryptor::decrypt_block(Block block) const noexcept {
  detail::ZeroIv iv{};
  keys_.vtable->run(&keys_.vtable, iv.data(), block.data(), block.size());
}

}  // namespace flagseal
