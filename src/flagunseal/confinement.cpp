// flagunseal's confinement: no_new_privs, a Landlock domain that allows nothing, a fixed seccomp filter.
#include "confinement.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "exit_status.hpp"
#include "landlock_rights.hpp"
#include "program_line.hpp"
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

// Memory running out is told as it is anywhere else in the run. `why` follows the error's text where the
// error alone would pass for something else.
std::unexpected<std::string> failed(std::string_view step, int error, std::string_view why = {}) {
  if (error == ENOMEM) throw std::bad_alloc();
  return std::unexpected("cannot confine the run: " + std::string(step) + ": " + std::strerror(error) +
                         std::string(why));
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

// The kernel's list of the security modules it runs (lsm_list_modules, Linux 6.8 on), and Landlock's id
// in it; the call has the same number on every architecture the filter knows. C library headers before
// it number neither.
#ifdef SYS_lsm_list_modules
constexpr long lsm_list_modules_call = SYS_lsm_list_modules;
#else
constexpr long lsm_list_modules_call = 461;
#endif
constexpr std::uint64_t lsm_id_landlock = 110;

// Whether the kernel says it runs Landlock. Where it cannot say (an older kernel, or an emulator), it is
// taken not to.
bool kernel_runs_landlock() noexcept {
  std::array<std::uint64_t, 32> ids{};
  std::uint32_t size = sizeof ids;
  const long count = ::syscall(lsm_list_modules_call, ids.data(), &size, 0U);
  if (count < 0 || static_cast<std::size_t>(count) > ids.size()) return false;
  return std::ranges::find(ids.begin(), ids.begin() + count, lsm_id_landlock) != ids.begin() + count;
}

// A Landlock domain with no rule: every right the kernel knows of is handled, and none is granted.
// A kernel without Landlock (ENOSYS) or with it turned off at boot (EOPNOTSUPP) does not offer it; the
// same answer from a kernel that says it runs Landlock came from between the two (an outer seccomp
// filter), and is a refusal.
std::expected<void, std::string> restrict_with_landlock() {
  const long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, create_ruleset_version);
  if (abi < 0) {
    const int error = errno;
    if (error != ENOSYS && error != EOPNOTSUPP) return failed("Landlock", error);
    if (kernel_runs_landlock()) return failed("Landlock", error, ", though the kernel runs Landlock");
    return {};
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
    TextBuffer<16> number;
    number.put_decimal(static_cast<unsigned>(info->si_syscall));
    put_program_line(line, {"the filter refused system call ", number.view(), " (", call_name(info->si_syscall),
                            "): this is a fault in flagunseal"});
  } else {
    put_program_line(line, {"stopped by SIGSYS from outside the run"});
  }
  // Where the line cannot be written, the status still tells.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.view().data(), line.view().size());
  ::_exit(status_unseal_failed);
}

// Once the filter is loaded, exit ends the run as _exit does, with the same status. All that exit would
// still do then is the C library's finalizers and the loader's, which run no code of the run's own but
// write the loader's debug lines (LD_DEBUG) to a descriptor of its own (LD_DEBUG_OUTPUT), which the filter
// refuses.
extern "C" void end_without_finalizers(int status, void* /*unused*/) { ::_exit(status); }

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
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, &filter) == 0) {
    // The C library keeps room for its first handlers in place: this can fail only for memory.
    if (::on_exit(end_without_finalizers, nullptr) != 0) return failed("exit handler", ENOMEM);
    return {};
  }
  const int error = errno;
  // The kernel's limit on the instructions of all the filters a process runs, its inherited ones
  // included, is told with ENOMEM too, and is by far the likelier: the filter is refused, not memory.
  if (error == ENOMEM) {
    return std::unexpected(std::string(
        "cannot confine the run: seccomp filter: no room for it under the kernel's limit on the instructions of "
        "the run's filters"));
  }
  if (error != ENOSYS && error != EINVAL) return failed("seccomp filter", error);
  // A run under a filter already (an outer one, a container's or a service manager's) is on a kernel
  // that takes filters: its ENOSYS or EINVAL came from that filter, or from the kernel refusing this one.
  const int mode = ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0);
  if (mode == SECCOMP_MODE_FILTER) {
    return failed("seccomp filter", error, ", though the kernel takes filters (the run is under one already)");
  }
  // EINVAL is a kernel without seccomp at all; any other refusal of the question hides the answer, and a
  // run that cannot tell is not taken as one that is not offered.
  if (mode < 0 && errno != EINVAL) {
    return failed("seccomp filter", error, ", and whether the run is under a filter already could not be told");
  }
  // No seccomp(2) at all: an old kernel, or valgrind or qemu-user, which do not pass it on.
  if (error == ENOSYS) return {};
  // A kernel built without filters refuses every filter with EINVAL; one that takes filters reads the
  // program first, and answers a null one with EFAULT. Only the first is a filter not offered.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, nullptr) != 0 && errno == EINVAL) return {};
  return failed("seccomp filter", error);
}

}  // namespace

std::expected<void, std::string> confine() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("no_new_privs", errno);
  if (auto landlock = restrict_with_landlock(); !landlock) return landlock;
  return restrict_with_seccomp();
}

}  // namespace flagseal
