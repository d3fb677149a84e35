// System calls on descriptors, shared by the layers above: the EINTR idiom, the one whole-buffer write
// loop, and whether a descriptor is open at all.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace flagseal {

// A descriptor's write call: ::write in the program, a scripted fake in tests.
using WriteFn = ssize_t (*)(int fd, const void* data, std::size_t size);

// Calls `call` again for as long as it fails with -1 and EINTR; returns the first other result, with
// errno as that call left it. Signal-safe if `call` is.
template <class Call>
[[nodiscard]] auto retry_on_eintr(Call call) noexcept(noexcept(call())) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// How write_all ended.
struct WriteAllOutcome {
  enum class End { Complete, ZeroWrite, Failed };
  End end;
  std::size_t written;  // how far it got, whatever stopped it
  int error;            // errno of the failed call; 0 unless end is Failed
};

// Writes all of data to fd, each call asking for everything that remains (at most SSIZE_MAX bytes),
// retrying EINTR. Stops at a call that writes nothing or fails otherwise; what that means is the
// caller's to decide. Signal-safe.
[[nodiscard]] WriteAllOutcome write_all(WriteFn write, int fd, std::string_view data) noexcept;

// False only when fd is not an open descriptor: what tells an EBADF from a descriptor open in the
// wrong mode. Signal-safe; leaves errno as it was.
[[nodiscard]] bool descriptor_is_open(int fd) noexcept;

}  // namespace flagseal
