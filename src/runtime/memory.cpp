// The global allocation functions: every request that cannot be met ends in on_memory_exhausted.
#include "memory.hpp"

#include <cstddef>
#include <cstdlib>
#include <new>

#include "failure.hpp"
#include "text_sink.hpp"

namespace flagseal {

// Replaces the program's global operator new and delete with versions built on malloc,
// posix_memalign and free. The new forms go through one of two allocate helpers, plain or aligned,
// which return usable memory or end the process here, so neither std::bad_alloc nor null reaches a
// caller. The message is built in a stack buffer, since the heap has just failed.
void on_memory_exhausted(std::size_t size) noexcept {
  // The longest text fits: 21 characters, at most 20 digits for a 64-bit size, then 14 more make
  // 55.
  TextBuffer<64> text;
  text.put("memory allocation of ");
  text.put_decimal(size);
  text.put(" bytes failed\n");
  write_stderr(text.view());
  std::abort();
}

}  // namespace flagseal

namespace {

void* allocate(std::size_t size) noexcept {
  // malloc(0) may return null, which the next line would take for exhaustion; new must give a
  // non-null pointer even for size 0.
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) flagseal::on_memory_exhausted(size);
  return p;
}

void* allocate(std::size_t size, std::align_val_t alignment) noexcept {
  auto align = static_cast<std::size_t>(alignment);
  // posix_memalign rejects alignments below a pointer's size: where that is 8, a request for 4
  // becomes 8.
  if (align < sizeof(void*)) align = sizeof(void*);
  void* p = nullptr;
  // The result is the error code itself; errno is not set.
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
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
// Memory from posix_memalign is released by plain free, so the alignment is not needed here.
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
