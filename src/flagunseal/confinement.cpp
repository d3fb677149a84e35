// flagunseal's confinement: no_new_privs, a Landlock domain that allows nothing, a fixed seccomp filter.
#include "confinement.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "landlock_rights.hpp"
#include "seccomp_filter.hpp"
#include "text_sink.hpp"

namespace flagseal {
namespace {

// The sanitizers' runtimes open files and make system calls of their own at any point (the leak check at
// exit reads /proc and starts a tracing thread): under them the filter is made and its handler installed,
// but neither the Landlock domain nor the filter is applied.
#ifdef FLAGSEAL_UNDER_SANITIZERS
constexpr bool applied = false;
#else
constexpr bool applied = true;
#endif

// Memory running out is told as it is anywhere else in the run.
std::unexpected<std::string> failed(std::string_view step, int error) {
  if (error == ENOMEM) throw std::bad_alloc();
  return std::unexpected("cannot confine the run: " + std::string(step) + ": " + std::strerror(error));
}

#ifdef FLAGSEAL_HAVE_LANDLOCK
constexpr unsigned create_ruleset_version = 1U << 0;

// A file descriptor that is closed when it goes.
class OwnedFd {
 public:
  explicit OwnedFd(int fd) noexcept : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// A Landlock domain with no rule: every right the kernel knows of is handled, and none is granted.
// A kernel without Landlock (ENOSYS) or with it turned off at boot (EOPNOTSUPP) does not offer it.
std::expected<void, std::string> restrict_with_landlock() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, create_ruleset_version);
  if (abi < 0) {
    if (errno == ENOSYS || errno == EOPNOTSUPP) return {};
    return failed("Landlock", errno);
  }
  const LandlockRights rights = landlock_rights(abi);
  const OwnedFd fd(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &rights, sizeof rights, 0U)));
  if (fd.get() < 0) return failed("Landlock ruleset", errno);
  if (!applied) return {};
  if (::syscall(SYS_landlock_restrict_self, fd.get(), 0U) != 0) return failed("Landlock", errno);
  return {};
}
#else
// The C library's headers number no Landlock call: as on a kernel without it.
std::expected<void, std::string> restrict_with_landlock() { return {}; }
#endif

// The target's system calls by number (cmake/system_call_names.cmake).
struct CallName {
  long number;
  std::string_view name;
};
constexpr CallName call_names[] = {
#include "system_call_names.inc"
};

std::string_view call_name(long number) noexcept {
  for (const CallName& call : call_names) {
    if (call.number == number) return call.name;
  }
  return "not named in this system's headers";
}

// The si_code of a SIGSYS that a filter raised (asm-generic/siginfo.h; glibc's headers leave it out).
constexpr int raised_by_seccomp = 1;

// Signal context: touches only its arguments, constant tables, the stack and write(2), and ends the run.
// The filter lets no call replace it. A SIGSYS that the filter did not raise comes from outside.
extern "C" void on_refused_call(int /*signal*/, siginfo_t* info, void* /*context*/) {
  TextBuffer<192> line;
  if (info->si_code == raised_by_seccomp) {
    line.put("flagunseal: the filter refused system call ");
    line.put_decimal(static_cast<unsigned>(info->si_syscall));
    line.put(" (");
    line.put(call_name(info->si_syscall));
    line.put("): this is a fault in flagunseal\n");
  } else {
    line.put("flagunseal: stopped by SIGSYS from outside the run\n");
  }
  // Where the line cannot be written, the status still tells.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.view().data(), line.view().size());
  ::_exit(EXIT_FAILURE);
}

// The handler first, then the filter, each call's error read as the kernel gives it.
std::expected<void, std::string> restrict_with_seccomp() {
  struct sigaction action {};
  action.sa_sigaction = on_refused_call;
  action.sa_flags = SA_SIGINFO;
  (void)sigfillset(&action.sa_mask);
  if (::sigaction(SIGSYS, &action, nullptr) != 0) return failed("SIGSYS handler", errno);

  auto program = seccomp_program(static_cast<std::uint32_t>(::getpid()));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (!applied) return {};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, &filter) == 0) return {};
  const int error = errno;
  // No seccomp(2) at all: an old kernel, or valgrind or qemu-user, which do not pass it on.
  if (error == ENOSYS) return {};
  // A kernel built without filters refuses every filter with EINVAL; one that takes filters reads the
  // program first, and answers a null one with EFAULT. Only the first is a filter not offered.
  if (error == EINVAL && ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, nullptr) != 0 && errno == EINVAL) {
    return {};
  }
  return failed("seccomp filter", error);
}

}  // namespace

std::expected<void, std::string> confine() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("no_new_privs", errno);
  if (auto landlock = restrict_with_landlock(); !landlock) return landlock;
  return restrict_with_seccomp();
}

}  // namespace flagseal
