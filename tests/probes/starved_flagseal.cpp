// Linked into the program in place of libc's allocator and read: once the read of standard input has
// returned, no memory is left. Every request after it is refused and noted on standard error as
// "refused N bytes", so a run shows whether anything after the read asked for memory at all.
// This file defines read itself, so it takes libc's plain declarations rather than the checked inline
// ones, which clang cannot see redefined.
#undef _FORTIFY_SOURCE
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>

#include "refusing_allocator.hpp"
#include "text_sink.hpp"

namespace {

bool starved = false;

}  // namespace

// Until the read, every block is given; after it, each request is refused and noted.
bool flagseal::test_support::refuse_allocation(std::size_t size) {
  if (!starved) return false;
  flagseal::TextBuffer<64> text;
  text.put("refused ");
  text.put_decimal(size);
  text.put(" bytes\n");
  (void)syscall(SYS_write, STDERR_FILENO, text.view().data(), text.view().size());
  return true;
}

extern "C" ssize_t read(int fd, void* buf, size_t nbytes) {
  const ssize_t n = syscall(SYS_read, fd, buf, nbytes);
  if (fd == STDIN_FILENO) starved = true;
  return n;
}
