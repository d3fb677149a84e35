// Linked into the program in place of three things it asks of the system, for a whole run whose
// output can be worked out beforehand: getrandom gives a fixed seed, and every allocation, release
// and write to standard output is recorded. At exit the record goes to standard error, one event a
// line: "new N", "new[] N", "delete N", "delete[]", "write N".
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "text_sink.hpp"

namespace {

constexpr std::string_view seed = "flagseal fixed seed for one run!";
static_assert(seed.size() == 32);

// Static storage, so that recording allocates nothing.
flagseal::TextBuffer<1 << 16> record;

void note(std::string_view event, std::size_t size, bool with_size = true) {
  record.put(event);
  if (with_size) {
    record.put(" ");
    record.put_decimal(size);
  }
  record.put("\n");
}

struct DumpAtExit {
  DumpAtExit() = default;
  DumpAtExit(const DumpAtExit&) = delete;
  DumpAtExit& operator=(const DumpAtExit&) = delete;
  ~DumpAtExit() {
    const std::string_view text = record.view();
    (void)syscall(SYS_write, STDERR_FILENO, text.data(), text.size());
  }
} dump_at_exit;

void* allocate(std::size_t size) {
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) std::abort();
  return p;
}

}  // namespace

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int /*flags*/) {
  auto* out = static_cast<unsigned char*>(buffer);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(seed[i % seed.size()]);
  return static_cast<ssize_t>(length);
}

extern "C" ssize_t write(int fd, const void* buf, size_t n) {
  if (fd == STDOUT_FILENO) note("write", n);
  return syscall(SYS_write, fd, buf, n);
}

void* operator new(std::size_t size) {
  note("new", size);
  return allocate(size);
}
void* operator new[](std::size_t size) {
  note("new[]", size);
  return allocate(size);
}
void operator delete(void* p) noexcept {
  note("delete", 0, false);
  std::free(p);
}
void operator delete(void* p, std::size_t size) noexcept {
  note("delete", size);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  note("delete[]", 0, false);
  std::free(p);
}
void operator delete[](void* p, std::size_t size) noexcept {
  note("delete[]", size);
  std::free(p);
}
