// The per-thread generator: Mbed TLS's CTR_DRBG (AES-256), seeded and reseeded from getrandom(2).
#include "thread_rng.hpp"

#include <array>
#include <cerrno>
#include <cstddef>
#include <optional>

#include <sys/random.h>

#include <mbedtls/ctr_drbg.h>

#include "os_error.hpp"
#include "process.hpp"
#include "text_sink.hpp"

namespace flagseal {

namespace detail {

// Output is generated a block at a time, so that a draw is usually one array read.
class ThreadGenerator {
 public:
  ThreadGenerator() {
    mbedtls_ctr_drbg_init(&drbg_);
    if (mbedtls_ctr_drbg_seed(&drbg_, &ThreadGenerator::entropy, this, nullptr, 0) != 0) {
      mbedtls_ctr_drbg_free(&drbg_);  // no destructor runs for an unmade generator
      fail_with_seed_error("failed to initialise the thread's random generator");
    }
  }
  ~ThreadGenerator() {
    mbedtls_ctr_drbg_free(&drbg_);
    block_.fill(0);
  }
  ThreadGenerator(const ThreadGenerator&) = delete;
  ThreadGenerator& operator=(const ThreadGenerator&) = delete;

  std::uint8_t next_byte() {
    if (next_ == block_.size()) refill();
    const std::uint8_t byte = block_[next_];
    block_[next_++] = 0;  // handed out once, not kept
    return byte;
  }

 private:
  // Mbed TLS's entropy callback: fills the whole buffer from the kernel's pool or fails,
  // keeping the error for the report.
  static int entropy(void* self, unsigned char* out, std::size_t length) {
    auto& generator = *static_cast<ThreadGenerator*>(self);
    while (length != 0) {
      const ssize_t n = getrandom(out, length, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        generator.seed_error_ = OsError::last();
        return MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
      }
      out += n;
      length -= static_cast<std::size_t>(n);
    }
    return 0;
  }

  // Generation fails only when the periodic reseed cannot get entropy.
  void refill() {
    if (mbedtls_ctr_drbg_random(&drbg_, block_.data(), block_.size()) != 0) {
      fail_with_seed_error("failed to reseed the thread's random generator");
    }
    next_ = 0;
  }

  [[noreturn]] void fail_with_seed_error(std::string_view what) {
    TextBuffer<256> text;
    text.put(what);
    if (seed_error_) {
      text.put(": ");
      write_display(text, *seed_error_);
    }
    fail_fatally(text.view(), SourceLocation::from(std::source_location::current()));
  }

  mbedtls_ctr_drbg_context drbg_;
  std::optional<OsError> seed_error_;
  std::array<std::uint8_t, 256> block_{};
  std::size_t next_ = block_.size();
};

}  // namespace detail

std::uint8_t ThreadRng::next_byte() { return generator_->next_byte(); }

ThreadRng thread_rng() {
  // Made on the first handle only; a failed seeding leaves it unmade.
  thread_local std::optional<detail::ThreadGenerator> generator;
  if (!generator) generator.emplace();
  return ThreadRng(*generator);
}

}  // namespace flagseal
