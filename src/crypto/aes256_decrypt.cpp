// AES-256 decryption over BearSSL, with nothing of the process layer.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>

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

// CBC decryption of several blocks gives D(C[i]) xor C[i-1]: xored again with the ciphertext it kept, each
// block is D(C[i]) by itself. Four blocks to a call, as the constant-time engine works on four at once: a
// call with fewer leaves the other lanes of its state uninitialised, and memcheck, which cannot follow the
// bitsliced lanes apart, then takes every output bit for undefined.
void Aes256Decryptor::decrypt_blocks(std::span<std::uint8_t> data) const noexcept {
  constexpr std::size_t batch = 4 * aes_engine::block_size;
  for (std::size_t at = 0; at < data.size(); at += batch) {
    const std::span<std::uint8_t> blocks = data.subspan(at, std::min(batch, data.size() - at));
    std::array<std::uint8_t, batch> ciphertext{};
    std::ranges::copy(blocks, ciphertext.begin());
    aes_engine::ZeroIv iv{};
    keys_.vtable->run(&keys_.vtable, iv.data(), blocks.data(), blocks.size());
    for (std::size_t i = aes_engine::block_size; i < blocks.size(); ++i) {
      blocks[i] ^= ciphertext[i - aes_engine::block_size];
    }
    wipe(ciphertext);
  }
}

void decrypt_ecb(const AesKey& key, std::span<std::uint8_t> data, AesEngine engine) noexcept {
  {
    const Aes256Decryptor decipher(key, engine);
    decipher.decrypt_blocks(data);
  }
  scrub_stack();
}

}  // namespace flagseal
