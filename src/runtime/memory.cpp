// The global allocation functions: every request that cannot be met ends in on_memory_exhausted.
#include "memory.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

#include "failure.hpp"
#include "text_sink.hpp"

namespace flagseal {

void on_memory_exhausted(std::size_t size) noexcept {
  TextBuffer<64> text;
  text.put("memory allocation of ");
  text.put_decimal(size);
  text.put(" bytes failed\n");
  write_stderr(text.view());
  std::abort();
}

}  // namespace flagseal

namespace {

// Small blocks are recycled, one free list per 16-byte size class. Every layer operation on a storage
// value rebuilds its chain in fresh blocks and releases each old block right after its replacement is
// made, so almost every request is met by a block released just before, without a trip through malloc
// and free. Recycled blocks stay malloc blocks of their class's full size, so free() may still take any.
constexpr std::size_t granule = 16;
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t recycled_classes = 0;  // AddressSanitizer must see every release to catch a late use
#else
constexpr std::size_t recycled_classes = 8;  // up to 128 bytes
#endif
struct FreeBlock {
  FreeBlock* next;
};
thread_local FreeBlock* free_lists[recycled_classes + 1];

// The class of a recyclable size, or 0 for a block too large to recycle.
constexpr std::size_t size_class(std::size_t size) noexcept {
  if (recycled_classes == 0 || size > recycled_classes * granule) return 0;
  return size == 0 ? 1 : (size + granule - 1) / granule;
}

void* allocate(std::size_t size) noexcept {
  const std::size_t c = size_class(size);
  if (c != 0) {
    if (FreeBlock* block = free_lists[c]) {
      free_lists[c] = block->next;
      return block;
    }
  }
  void* p = std::malloc(c != 0 ? c * granule : size);
  if (p == nullptr) flagseal::on_memory_exhausted(size);
  return p;
}

void release(void* p, std::size_t size) noexcept {
  const std::size_t c = size_class(size);
  if (p == nullptr || c == 0) return std::free(p);
  auto* block = static_cast<FreeBlock*>(p);
  block->next = free_lists[c];
  free_lists[c] = block;
}

void* allocate(std::size_t size, std::align_val_t alignment) noexcept {
  auto align = static_cast<std::size_t>(alignment);
  if (align < sizeof(void*)) align = sizeof(void*);
  void* p = nullptr;
  if (posix_memalign(&p, align, size != 0 ? size : 1) != 0) flagseal::on_memory_exhausted(size);
  return p;
}

}  // namespace

// The nothrow forms end the same way: no caller here is prepared for a null result.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) { return allocate(size, alignment); }
void* operator new[](std::size_t size, std::align_val_t alignment) { return allocate(size, alignment); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, alignment);
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t size) noexcept { release(p, size); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
