// The per-thread generator: a ChaCha20 keystream (BearSSL) under a key from getrandom(2).
#include "thread_rng.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include <sys/random.h>

#include <bearssl_block.h>

#include "descriptor.hpp"
#include "failure.hpp"
#include "os_error.hpp"
#include "wipe.hpp"

namespace flagseal {

namespace detail {

// The keystream goes out a byte at a time from one 64-byte ChaCha20 block. The key is drawn from the
// kernel straight into the state, and a fresh one is drawn well before the 32-bit block counter could
// wrap and repeat the stream.
class ThreadGenerator {
 public:
  ThreadGenerator() { rekey("failed to initialise the thread's random generator"); }
  // The key would regenerate every byte handed out, and the unused keystream is bytes still to come.
  ~ThreadGenerator() {
    wipe(key_);
    wipe(block_);
  }
  ThreadGenerator(const ThreadGenerator&) = delete;
  ThreadGenerator& operator=(const ThreadGenerator&) = delete;

  std::uint8_t next_byte() {
    if (next_ == block_.size()) refill();
    const std::uint8_t byte = block_[next_];
    // The next refill needs an all-zero block; and the buffer holds no byte already handed out.
    block_[next_++] = 0;
    return byte;
  }

 private:
  static constexpr std::uint32_t blocks_per_key = 1u << 30;

  // BearSSL's SSE2 code where it was built in and the processor has it (always on x86-64), else its
  // portable constant-time code.
  static br_chacha20_run pick_chacha20() {
    const br_chacha20_run sse2 = br_chacha20_sse2_get();
    return sse2 != nullptr ? sse2 : &br_chacha20_ct_run;
  }

  void rekey(std::string_view failure) {
    if (auto error = fill_from_kernel(key_)) fail_with_display(failure, *error);
    counter_ = 0;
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

  // The cipher leaves no state in the registers: it is the key's. Out of line, since a function inlined
  // into another no longer clears anything of its own.
  [[gnu::noinline]] FLAGSEAL_CLEARS_REGISTERS void refill() {
    if (counter_ == blocks_per_key) rekey("failed to reseed the thread's random generator");
    // Encrypting zeros yields the keystream itself. The block is all zero here: every byte handed out
    // was cleared.
    static constexpr unsigned char nonce[12] = {};
    counter_ = chacha20_(key_.data(), nonce, counter_, block_.data(), block_.size());
    next_ = 0;
  }

  br_chacha20_run chacha20_ = pick_chacha20();
  std::array<unsigned char, 32> key_;
  std::uint32_t counter_ = 0;  // blocks made under key_
  std::array<std::uint8_t, 64> block_{};
  std::size_t next_ = block_.size();
};

namespace {

// Made on a thread's first handle only; a failed seeding leaves it unmade. Wiped when the thread ends,
// the main thread's at exit.
thread_local std::optional<ThreadGenerator> thread_generator;

// Registering a thread's clean-up with the C++ runtime makes libc allocate, with its own allocator and no
// way to report a refusal but its own abort. The main thread's is registered as the program starts, long
// before it reads anything (touching the variable registers it), so that no allocation at its first
// handle can run out.
[[gnu::constructor]] void register_main_thread_clean_up() { thread_generator.reset(); }

}  // namespace
}  // namespace detail

std::uint8_t ThreadRng::next_byte() { return generator_->next_byte(); }

ThreadRng thread_rng() {
  std::optional<detail::ThreadGenerator>& generator = detail::thread_generator;
  if (!generator) generator.emplace();
  return ThreadRng(*generator);
}

}  // namespace flagseal
