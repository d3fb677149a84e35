// AES-256 over BearSSL: its AES-NI code where the processor has it, its constant-time software otherwise.
#include "aes256.hpp"

#include "aes_engine.hpp"
#include "failure.hpp"
#include "wipe.hpp"

namespace flagseal {

// Only the processor engine can be missing: BearSSL's getter returns null when the CPU lacks
// AES-NI. Asking here first avoids the abort in the constructor.
bool aes_engine_available(AesEngine engine) noexcept {
  return engine != AesEngine::processor || br_aes_x86ni_cbcenc_get_vtable() != nullptr;
}

Aes256::Aes256(const Key& key, AesEngine engine) noexcept {
  const br_block_cbcenc_class* impl =
      aes_engine::pick(engine, br_aes_x86ni_cbcenc_get_vtable(), &br_aes_ct64_cbcenc_vtable);
  if (impl == nullptr) fatal_runtime_error("AES engine not available: processor");
  // Besides expanding the key, init stores the implementation's vtable in the first field of
  // keys_, through which encrypt_block later finds the matching code.
  impl->init(&keys_.vtable, key.data(), key.size());
}

Aes256::~Aes256() { wipe(keys_); }

// CBC over a single block with a zero IV is the bare block cipher, since XOR with zero changes
// nothing. BearSSL's run updates the IV, so each call starts from a fresh one.
void Aes256::encrypt_block(Block block) const noexcept {
  aes_engine::ZeroIv iv{};
  keys_.vtable->run(&keys_.vtable, iv.data(), block.data(), block.size());
}

// Encrypts in place, each block independently. The size of data must be a multiple of the block
// size, because first() requires a whole block: 32 bytes take two rounds, at 0 and 16.
void encrypt_ecb(const AesKey& key, std::span<std::uint8_t> data, AesEngine engine) noexcept {
  {
    // The inner scope ends the cipher's life, and so wipes its key schedule, before scrub_stack
    // clears what the returned calls left below this frame.
    const Aes256 cipher(key, engine);
    for (std::size_t at = 0; at < data.size(); at += aes_engine::block_size) {
      cipher.encrypt_block(data.subspan(at).first<aes_engine::block_size>());
    }
  }
  scrub_stack();
}

}  // namespace flagseal
