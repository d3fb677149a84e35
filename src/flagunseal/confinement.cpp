// flagunseal's confinement: no_new_privs, a Landlock domain that allows nothing, a seccomp allowlist.
#include "confinement.hpp"

#include <linux/futex.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

namespace flagseal {
namespace {

// The kernel's Landlock interface, as <linux/landlock.h> has it from Linux 6.12 on; older headers
// know only its first fields, and the kernel reads only as much of the ruleset as the size passed.
struct LandlockRuleset {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;
};
constexpr unsigned create_ruleset_version = 1U << 0;

// Every filesystem right of each ABI version: ABI 1 has 13 of them, 2 adds refer, 3 truncate, 5 ioctl
// on devices.
constexpr std::uint64_t fs_rights(long abi) {
  std::uint64_t rights = (std::uint64_t{1} << 13) - 1;
  if (abi >= 2) rights |= std::uint64_t{1} << 13;
  if (abi >= 3) rights |= std::uint64_t{1} << 14;
  if (abi >= 5) rights |= std::uint64_t{1} << 15;
  return rights;
}
constexpr std::uint64_t tcp_bind_and_connect = 0x3;          // ABI 4
constexpr std::uint64_t abstract_sockets_and_signals = 0x3;  // ABI 6

// The sanitizers' runtimes open files and make system calls of their own at any point (the leak check at
// exit reads /proc and starts a tracing thread): under them the Landlock domain and the filter are made,
// but not applied.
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
  LandlockRuleset ruleset;
  ruleset.handled_access_fs = fs_rights(abi);
  std::size_t size = sizeof ruleset.handled_access_fs;
  if (abi >= 4) {
    ruleset.handled_access_net = tcp_bind_and_connect;
    size = offsetof(LandlockRuleset, scoped);
  }
  if (abi >= 6) {
    ruleset.scoped = abstract_sockets_and_signals;
    size = sizeof ruleset;
  }
  const OwnedFd fd(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &ruleset, size, 0U)));
  if (fd.get() < 0) return failed("Landlock ruleset", errno);
  if (!applied) return {};
  if (::syscall(SYS_landlock_restrict_self, fd.get(), 0U) != 0) return failed("Landlock", errno);
  return {};
}

// The filter being built, released however the building ends.
class Filter {
 public:
  explicit Filter(std::uint32_t action) noexcept : ctx_(seccomp_init(action)) {}
  ~Filter() { seccomp_release(ctx_); }
  Filter(const Filter&) = delete;
  Filter& operator=(const Filter&) = delete;
  [[nodiscard]] scmp_filter_ctx get() const noexcept { return ctx_; }

 private:
  scmp_filter_ctx ctx_;
};

// A comparison of argument `index` of a call, as libseccomp's SCMP_A0 to SCMP_A5 make one in C.
constexpr scmp_arg_cmp argument(unsigned index, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  return scmp_arg_cmp{index, op, a, b};
}

// What the run calls once its input is read, and what glibc calls on the paths that remain: writing the
// flag or a message, the allocator's growing and shrinking, abort's signal to itself, and the end.
std::expected<void, std::string> restrict_with_seccomp() {
  // Level 3 of libseccomp's kernel interface kills the whole process; below it, the one thread the run
  // has.
  const unsigned level = seccomp_api_get();
  const Filter filter(level >= 3 ? SCMP_ACT_KILL_PROCESS : SCMP_ACT_KILL_THREAD);
  if (filter.get() == nullptr) return failed("seccomp filter", ENOMEM);
  scmp_filter_ctx ctx = filter.get();
  // The kernel's own error numbers, where libseccomp would give ECANCELED for all of them.
  int rc = seccomp_attr_set(ctx, SCMP_FLTATR_API_SYSRAWRC, 1);
  const auto allow = [&](int call, std::initializer_list<scmp_arg_cmp> args = {}) {
    if (rc != 0) return;
    rc = seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, call, static_cast<unsigned>(args.size()),
                                args.size() == 0 ? nullptr : args.begin());
  };
  for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    allow(SCMP_SYS(write), {argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd))});
    allow(SCMP_SYS(writev), {argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(fd))});
  }
  allow(SCMP_SYS(exit_group));
  allow(SCMP_SYS(exit));
  // mmap2 is the form 32-bit targets call; libseccomp leaves out a call that the target does not have.
  for (const int call : {SCMP_SYS(mmap), SCMP_SYS(mmap2)}) {
    allow(call, {argument(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)});
  }
  allow(SCMP_SYS(munmap));
  allow(SCMP_SYS(mremap));
  allow(SCMP_SYS(brk));
  allow(SCMP_SYS(madvise));
  // The first exception thrown (std::bad_alloc, when memory runs out) sets up the unwinder once, and wakes
  // whoever waits for that: nobody, in a run of one thread.
  for (const int op : {FUTEX_WAKE, FUTEX_WAKE | FUTEX_PRIVATE_FLAG}) {
    allow(SCMP_SYS(futex), {argument(1, SCMP_CMP_EQ, static_cast<scmp_datum_t>(op))});
  }
  // abort(): the signal blocked and unblocked around raising SIGABRT at itself, and only that signal;
  // where SIGABRT was ignored when the run began (an ignored signal stays so across execve), its action
  // put back to the default before it raises it again.
  allow(SCMP_SYS(rt_sigprocmask));
  allow(SCMP_SYS(rt_sigaction), {argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(SIGABRT))});
  allow(SCMP_SYS(getpid));
  allow(SCMP_SYS(gettid));
  allow(SCMP_SYS(tgkill), {argument(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid())),
                           argument(2, SCMP_CMP_EQ, static_cast<scmp_datum_t>(SIGABRT))});
  if (rc != 0) return failed("seccomp filter", -rc);
  // The filter is built in every case, so that memcheck and the sanitizers see its making too. Level 1
  // is a kernel without the seccomp call, or with it but without its filters (libseccomp's probe of a
  // filter flag gets EINVAL there), or valgrind or qemu-user, which do not pass it on: not offered. From
  // level 2 on the kernel takes filters, so a refusal of this one is a failure like any other.
  if (level < 2 || !applied) return {};
  rc = seccomp_load(ctx);
  if (rc != 0) return failed("seccomp filter", -rc);
  return {};
}

}  // namespace

std::expected<void, std::string> confine() {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return failed("no_new_privs", errno);
  if (auto landlock = restrict_with_landlock(); !landlock) return landlock;
  return restrict_with_seccomp();
}

}  // namespace flagseal
