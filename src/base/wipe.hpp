// The one way a secret is cleared: explicit_bzero, which the compiler may not drop as a dead store even
// when the memory is never read again; the type that holds a secret and wipes it as it goes. Also the
// clearing of registers as a function returns, and the scrub of dead stack after code that leaves key
// material in its frames.
#pragma once

#include <string.h>  // explicit_bzero
#include <cstddef>
#include <span>
#include <type_traits>

// On a function: every register the calling convention lets it clobber is zeroed when it returns, so
// that what it or its callees left there (round keys, keystream) does not reach later code, or the stack
// where later code saves registers. A no-op where the compiler does not know the attribute.
#if defined(__has_attribute) && __has_attribute(zero_call_used_regs)
#define FLAGSEAL_CLEARS_REGISTERS [[gnu::zero_call_used_regs("all")]]
#else
#define FLAGSEAL_CLEARS_REGISTERS
#endif

namespace flagseal {

inline void wipe(void* data, std::size_t size) noexcept { explicit_bzero(data, size); }

template <class T, std::size_t N>
void wipe(std::span<T, N> bytes) noexcept {
  explicit_bzero(bytes.data(), bytes.size_bytes());
}

// An object whose bytes are its whole value: a key, a key schedule, a buffer of plain bytes.
template <class T>
requires std::is_trivially_copyable_v<T>
void wipe(T& object) noexcept { explicit_bzero(&object, sizeof object); }

// A secret held by value (a key, a flag buffer): its bytes are wiped when it goes, however its scope
// ends, by a return or by the unwinding of a failure. Starts zeroed. Never copied or moved, so that the
// one object is the only copy this type makes.
template <class T>
requires std::is_trivially_copyable_v<T>
class Secret {
 public:
  Secret() noexcept = default;
  // The value that make returns, made in place: no temporary copy of it is left behind.
  template <class Make>
  requires std::is_invocable_r_v<T, Make&>
  explicit Secret(Make make) : value_(make()) {}
  ~Secret() { wipe(value_); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  [[nodiscard]] T& operator*() noexcept { return value_; }
  [[nodiscard]] const T& operator*() const noexcept { return value_; }
  [[nodiscard]] T* operator->() noexcept { return &value_; }
  [[nodiscard]] const T* operator->() const noexcept { return &value_; }

 private:
  T value_{};
};

// The size of stack that scrub_stack clears: more than the deepest frames of the AES key set-up and
// block functions of every engine take.
inline constexpr std::size_t scrubbed_stack_size = 4096;

// Wipes scrubbed_stack_size bytes of the stack just below the caller's frame, where the functions it has
// called and that have returned left their locals, and clears the call-used registers. Never inlined, so
// that its frame starts where theirs did. Also what a caller that ends in it relies on for its registers:
// g++ clears none before a tail call.
FLAGSEAL_CLEARS_REGISTERS void scrub_stack() noexcept;

}  // namespace flagseal
