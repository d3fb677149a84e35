// A scripted stand-in for write(2) on descriptor 1, recording every call the writer makes.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace flagseal::test_support {

// What one write call does: fail with an error number, or take at most `limit` bytes (0: a zero write).
struct Step {
  int error = 0;
  std::size_t limit = static_cast<std::size_t>(-1);

  static Step fail(int e) { return {e, 0}; }
  static Step take(std::size_t n) { return {0, n}; }
};

struct Call {
  std::size_t asked;
  std::string written;  // empty for a failed call
};

struct FakeDescriptor {
  std::deque<Step> script;  // consumed one per call; when empty, `next` decides, or the call takes everything
  std::function<Step()> next;
  std::vector<Call> calls;
  std::string received;   // everything the descriptor accepted, in order
  std::string accounted;  // received, plus what an EBADF failure told the writer was written
  // Whether the writer's descriptor is open, so that EBADF is an error rather than a complete write.
  bool open = false;
  int last_fd = -1;

  // The written bytes of the calls that took some, one string per call.
  [[nodiscard]] std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const Call& c : calls)
      if (!c.written.empty()) out.push_back(c.written);
    return out;
  }
};

inline FakeDescriptor* current = nullptr;

// Descriptors to hand the writer along with the fake: the fake ignores them, but the writer asks
// whether its descriptor is open when a call fails with EBADF.
inline constexpr int not_open_fd = -1;
inline int open_fd() {
  static const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

inline ssize_t fake_write(int fd, const void* data, std::size_t size) {
  FakeDescriptor& d = *current;
  d.last_fd = fd;
  Step step;
  if (!d.script.empty()) {
    step = d.script.front();
    d.script.pop_front();
  } else if (d.next) {
    step = d.next();
  }
  if (step.error != 0) {
    if (step.error == EBADF && !d.open) d.accounted.append(static_cast<const char*>(data), size);
    d.calls.push_back({size, {}});
    errno = step.error;
    return -1;
  }
  const std::size_t n = size < step.limit ? size : step.limit;
  std::string taken(static_cast<const char*>(data), n);
  d.received += taken;
  d.accounted += taken;
  d.calls.push_back({size, std::move(taken)});
  return static_cast<ssize_t>(n);
}

}  // namespace flagseal::test_support
