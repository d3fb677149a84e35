// The non-dumpable step, on prctl and setrlimit, and its one line when either fails; the write signals
// ignored.
#include "undumpable.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "descriptor.hpp"
#include "os_error.hpp"
#include "text_sink.hpp"

namespace flagseal {
namespace {

// A call of the step that failed, with its errno.
struct FailedCall {
  std::string_view call;
  int error;
};

bool report(std::string_view prefix, FailedCall failed) noexcept {
  TextBuffer<320> line;
  line.put(prefix);
  line.put("cannot make the process non-dumpable: ");
  line.put(failed.call);
  line.put(": ");
  write_message(line, failed.error);
  line.put("\n");
  (void)write_all(&::write, STDERR_FILENO, line.view());
  return false;
}

}  // namespace

bool make_undumpable(std::string_view prefix) noexcept {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return report(prefix, {"prctl(PR_SET_DUMPABLE, 0)", errno});
  const rlimit no_core{0, 0};
  if (setrlimit(RLIMIT_CORE, &no_core) != 0) return report(prefix, {"setrlimit(RLIMIT_CORE, 0)", errno});
  return true;
}

const char* ignore_write_signals() noexcept {
  if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) return "SIGPIPE";
  if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return "SIGXFSZ";
  return nullptr;
}

}  // namespace flagseal
