// The per-thread generator: a ChaCha20 keystream (Mbed TLS) under a key from getrandom(2).
#include "thread_rng.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <type_traits>

#include <sys/random.h>

#include <mbedtls/chacha20.h>

#include "descriptor.hpp"
#include "failure.hpp"
#include "os_error.hpp"

namespace flagseal {

namespace detail {

// The keystream goes out a byte at a time from one 64-byte ChaCha20 block. A fresh key is taken from
// the kernel well before the 32-bit block counter could wrap and repeat the stream.
class ThreadGenerator {
 public:
  ThreadGenerator() { rekey("failed to initialise the thread's random generator"); }

  std::uint8_t next_byte() {
    if (next_ == block_.size()) refill();
    const std::uint8_t byte = block_[next_];
    block_[next_++] = 0;  // handed out once, not kept
    return byte;
  }

 private:
  static constexpr std::uint32_t blocks_per_key = 1u << 30;

  void rekey(std::string_view failure) {
    std::array<unsigned char, 32> key;
    if (auto error = fill_from_kernel(key)) fail_with_display(failure, *error);
    static constexpr unsigned char nonce[12] = {};
    mbedtls_chacha20_init(&cipher_);
    mbedtls_chacha20_setkey(&cipher_, key.data());
    mbedtls_chacha20_starts(&cipher_, nonce, 0);
    key.fill(0);
    blocks_left_ = blocks_per_key;
  }

  // The whole buffer from the kernel's pool, or the error that stopped it.
  static std::optional<OsError> fill_from_kernel(std::span<unsigned char> out) {
    while (!out.empty()) {
      const ssize_t n = retry_on_eintr([out] { return getrandom(out.data(), out.size(), 0); });
      if (n < 0) return OsError::last();
      out = out.subspan(static_cast<std::size_t>(n));
    }
    return std::nullopt;
  }

  void refill() {
    if (blocks_left_ == 0) rekey("failed to reseed the thread's random generator");
    --blocks_left_;
    // Encrypting zeros yields the keystream itself. The block is all zero here: every byte handed out
    // was cleared.
    mbedtls_chacha20_update(&cipher_, block_.size(), block_.data(), block_.data());
    next_ = 0;
  }

  mbedtls_chacha20_context cipher_;
  std::array<std::uint8_t, 64> block_{};
  std::size_t next_ = block_.size();
  std::uint32_t blocks_left_ = 0;
};

// Nothing to run at thread exit: the state is plain memory.
static_assert(std::is_trivially_destructible_v<ThreadGenerator>);

}  // namespace detail

std::uint8_t ThreadRng::next_byte() { return generator_->next_byte(); }

ThreadRng thread_rng() {
  // Made on the first handle only; a failed seeding leaves it unmade.
  thread_local std::optional<detail::ThreadGenerator> generator;
  if (!generator) generator.emplace();
  return ThreadRng(*generator);
}

}  // namespace flagseal
