// The per-thread cryptographically secure random generator and its handles.
#pragma once

#include <cstdint>

namespace flagseal {

namespace detail {
class ThreadGenerator;
}

// A reference to the calling thread's generator. Every handle taken on a thread draws from the one
// generator state, so a second handle continues the stream of the first; releasing a handle drops
// only the reference. A handle belongs to the thread that took it.
class ThreadRng {
 public:
  // One uniformly random byte.
  [[nodiscard]] std::uint8_t next_byte();

 private:
  friend ThreadRng thread_rng();
  explicit ThreadRng(detail::ThreadGenerator& generator) noexcept : generator_(&generator) {}
  detail::ThreadGenerator* generator_;
};

// A handle on this thread's generator. The first call on a thread creates the generator and seeds it
// from getrandom(2); if that fails, the failure is fatal (fail_fatally) and no generator is made.
// Not signal-safe.
[[nodiscard]] ThreadRng thread_rng();

}  // namespace flagseal
