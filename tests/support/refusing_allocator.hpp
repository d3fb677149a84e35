// libc's allocation functions, replaced for a probe program that refuses memory when it chooses: blocks
// come from a static arena one after another, each after a header that keeps its size, and nothing is
// ever reused. The probe defines refuse_allocation, asked before each block; a refusal is ENOMEM.
// Include it in one source of the probe only: it defines the functions themselves.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

namespace flagseal::test_support {

// True to refuse a block of `size` bytes. Called before anything else of the probe has run when the
// C++ runtime's start-up asks for memory.
bool refuse_allocation(std::size_t size);

namespace arena {

alignas(64) inline unsigned char bytes[16 << 20];
inline std::size_t used = 0;

struct Header {
  std::size_t size;
  std::size_t unused;
};

inline Header& header_of(void* p) {
  return *reinterpret_cast<Header*>(static_cast<unsigned char*>(p) - sizeof(Header));
}

inline void* take(std::size_t size, std::align_val_t align) {
  if (refuse_allocation(size)) {
    errno = ENOMEM;
    return nullptr;
  }
  const std::size_t alignment = std::max(static_cast<std::size_t>(align), alignof(std::max_align_t));
  const std::size_t start = (used + sizeof(Header) + alignment - 1) / alignment * alignment;
  if (start > sizeof bytes || size > sizeof bytes - start) {
    errno = ENOMEM;
    return nullptr;
  }
  used = start + size;
  void* p = bytes + start;
  header_of(p).size = size;
  return p;
}

}  // namespace arena
}  // namespace flagseal::test_support

extern "C" {

void* malloc(size_t size) { return flagseal::test_support::arena::take(size, std::align_val_t{1}); }
void free(void* /*p*/) {}
void* calloc(size_t nmemb, size_t size) {
  if (size != 0 && nmemb > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = flagseal::test_support::arena::take(nmemb * size, std::align_val_t{1});
  if (p != nullptr) std::memset(p, 0, nmemb * size);
  return p;
}
void* realloc(void* ptr, size_t size) {
  namespace arena = flagseal::test_support::arena;
  void* p = arena::take(size, std::align_val_t{1});
  if (p != nullptr && ptr != nullptr) std::memcpy(p, ptr, std::min(size, arena::header_of(ptr).size));
  return p;
}
void* memalign(size_t alignment, size_t size) {
  return flagseal::test_support::arena::take(size, std::align_val_t{alignment});
}
void* aligned_alloc(size_t alignment, size_t size) {
  return flagseal::test_support::arena::take(size, std::align_val_t{alignment});
}
int posix_memalign(void** memptr, size_t alignment, size_t size) {
  void* p = flagseal::test_support::arena::take(size, std::align_val_t{alignment});
  if (p == nullptr) return ENOMEM;
  *memptr = p;
  return 0;
}
void* valloc(size_t size) { return flagseal::test_support::arena::take(size, std::align_val_t{4096}); }
void* pvalloc(size_t size) {
  return flagseal::test_support::arena::take((size + 4095) / 4096 * 4096, std::align_val_t{4096});
}
size_t malloc_usable_size(void* p) { return p != nullptr ? flagseal::test_support::arena::header_of(p).size : 0; }

}  // extern "C"
