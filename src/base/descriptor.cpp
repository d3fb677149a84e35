// The whole-buffer write loop and the open-descriptor check.
#include "descriptor.hpp"

#include <fcntl.h>

#include <algorithm>
#include <limits>

namespace flagseal {

WriteAllOutcome write_all(WriteFn write, int fd, std::string_view data) noexcept {
  // No single call asks for more than its result can report back.
  constexpr auto max_write = static_cast<std::size_t>(std::numeric_limits<ssize_t>::max());
  std::size_t written = 0;
  while (written < data.size()) {
    const std::size_t ask = std::min(data.size() - written, max_write);
    const ssize_t n = retry_on_eintr([&] { return write(fd, data.data() + written, ask); });
    if (n < 0) return {WriteAllOutcome::End::Failed, written, errno};
    if (n == 0) return {WriteAllOutcome::End::ZeroWrite, written, 0};
    written += static_cast<std::size_t>(n);
  }
  return {WriteAllOutcome::End::Complete, written, 0};
}

bool descriptor_is_open(int fd) noexcept {
  const int saved = errno;
  const bool open = fcntl(fd, F_GETFL) != -1 || errno != EBADF;
  errno = saved;
  return open;
}

}  // namespace flagseal
