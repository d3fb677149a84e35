// Linked into the program in place of libc's allocator and read: once the read of standard input has
// returned, no memory is left. Every request after it is refused and noted on standard error as
// "refused N bytes", so a run shows whether anything after the read asked for memory at all.
// This file defines read itself, so it takes libc's plain declarations rather than the checked inline
// ones, which clang cannot see redefined.
#undef _FORTIFY_SOURCE
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "text_sink.hpp"

namespace {

// Until the read, blocks come from this arena one after another, each after a header that keeps its
// size; nothing is ever reused.
alignas(64) unsigned char arena[8 << 20];
std::size_t used = 0;
bool starved = false;

struct Header {
  std::size_t size;
  std::size_t unused;
};

Header& header_of(void* p) { return *reinterpret_cast<Header*>(static_cast<unsigned char*>(p) - sizeof(Header)); }

void* take(std::size_t size, std::align_val_t align) {
  if (starved) {
    flagseal::TextBuffer<64> text;
    text.put("refused ");
    text.put_decimal(size);
    text.put(" bytes\n");
    (void)syscall(SYS_write, STDERR_FILENO, text.view().data(), text.view().size());
    errno = ENOMEM;
    return nullptr;
  }
  const std::size_t alignment = std::max(static_cast<std::size_t>(align), alignof(std::max_align_t));
  const std::size_t start = (used + sizeof(Header) + alignment - 1) / alignment * alignment;
  if (start > sizeof arena || size > sizeof arena - start) {
    errno = ENOMEM;
    return nullptr;
  }
  used = start + size;
  void* p = arena + start;
  header_of(p).size = size;
  return p;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t nbytes) {
  const ssize_t n = syscall(SYS_read, fd, buf, nbytes);
  if (fd == STDIN_FILENO) starved = true;
  return n;
}

void* malloc(size_t size) { return take(size, std::align_val_t{1}); }
void free(void* /*p*/) {}
void* calloc(size_t nmemb, size_t size) {
  if (size != 0 && nmemb > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = take(nmemb * size, std::align_val_t{1});
  if (p != nullptr) std::memset(p, 0, nmemb * size);
  return p;
}
void* realloc(void* ptr, size_t size) {
  void* p = take(size, std::align_val_t{1});
  if (p != nullptr && ptr != nullptr) std::memcpy(p, ptr, std::min(size, header_of(ptr).size));
  return p;
}
void* memalign(size_t alignment, size_t size) { return take(size, std::align_val_t{alignment}); }
void* aligned_alloc(size_t alignment, size_t size) { return take(size, std::align_val_t{alignment}); }
int posix_memalign(void** memptr, size_t alignment, size_t size) {
  void* p = take(size, std::align_val_t{alignment});
  if (p == nullptr) return ENOMEM;
  *memptr = p;
  return 0;
}
void* valloc(size_t size) { return take(size, std::align_val_t{4096}); }
void* pvalloc(size_t size) { return take((size + 4095) / 4096 * 4096, std::align_val_t{4096}); }
size_t malloc_usable_size(void* p) { return p != nullptr ? header_of(p).size : 0; }

}  // extern "C"
