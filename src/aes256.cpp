// AES-256 over BearSSL: its AES-NI code where the processor has it, its constant-time software otherwise.
#include "aes256.hpp"

#include <cstddef>
#include <cstring>

#include "process.hpp"

namespace flagseal {

namespace {

constexpr std::size_t block_size = 16;

// BearSSL offers the raw block cipher only through its modes. CBC over a single block with an all-zero
// IV is exactly one application of the cipher: E(P xor 0) and D(C) xor 0.
using ZeroIv = std::array<unsigned char, block_size>;

template <class Class>
const Class* pick(AesEngine engine, const Class* processor, const Class* software) noexcept {
  switch (engine) {
    case AesEngine::automatic: return processor != nullptr ? processor : software;
    case AesEngine::processor:
      if (processor == nullptr) fatal_runtime_error("AES engine not available: processor");
      return processor;
    case AesEngine::software: return software;
  }
  fatal_runtime_error("AES engine not available");
}

// A key schedule is the key in another form, so it goes with its owner. The object dies right after, so
// the compiler would drop a plain memset as dead stores; the empty asm takes the address and may read
// any memory, which keeps them.
template <class Keys>
void wipe(Keys& keys) noexcept {
  std::memset(&keys, 0, sizeof keys);
  asm volatile("" : : "r"(&keys) : "memory");
}

}  // namespace

bool aes_engine_available(AesEngine engine) noexcept {
  return engine != AesEngine::processor || br_aes_x86ni_cbcenc_get_vtable() != nullptr;
}

Aes256::Aes256(const Key& key, AesEngine engine) noexcept {
  const br_block_cbcenc_class* impl = pick(engine, br_aes_x86ni_cbcenc_get_vtable(), &br_aes_ct64_cbcenc_vtable);
  impl->init(&keys_.vtable, key.data(), key.size());
}

Aes256::~Aes256() { wipe(keys_); }

void Aes256::encrypt_block(Block block) const noexcept {
  ZeroIv iv{};
  keys_.vtable->run(&keys_.vtable, iv.data(), block.data(), block.size());
}

Aes256Decryptor::Aes256Decryptor(const Key& key, AesEngine engine) noexcept {
  const br_block_cbcdec_class* impl = pick(engine, br_aes_x86ni_cbcdec_get_vtable(), &br_aes_ct64_cbcdec_vtable);
  impl->init(&keys_.vtable, key.data(), key.size());
}

Aes256Decryptor::~Aes256Decryptor() { wipe(keys_); }

void Aes256Decryptor::decrypt_block(Block block) const noexcept {
  ZeroIv iv{};
  keys_.vtable->run(&keys_.vtable, iv.data(), block.data(), block.size());
}

}  // namespace flagseal
