// flagunseal's confined floor: its floor (unseal_floor.c) confined once the input is read, by the same
// calls as flagunseal: no_new_privs, a Landlock domain with every right of the kernel's ABI handled and
// none granted, the SIGSYS handler, and a seccomp filter that allows what flagunseal's allows, laid out as
// flagunseal's is on x86-64: the audit architecture, a range check, one split.
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// Puts the calling process under restrictions it cannot lift, in an order that matters. The
// privilege flag comes first, since an unprivileged process needs it for both Landlock and a
// filter; the filter comes last, since it refuses calls that the earlier steps make. A trapped
// call ends in the SIGSYS handler, which reports it and exits.
int confine_floor(void);

#define LOAD(at) BPF_STMT(BPF_LD | BPF_W | BPF_ABS, (at))
#define RET(action) BPF_STMT(BPF_RET | BPF_K, (action))
#define JEQ(k, jt, jf) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (k), (jt), (jf))
// Arguments are 64 bits wide but the filter loads 32, so each is read in halves, the low one first
// on x86-64: argument 2 starts at 16 + 16 = 32, its high half at 36.
#define ARG_LOW(i) (offsetof(struct seccomp_data, args) + 8 * (i))
#define ARG_HIGH(i) (ARG_LOW(i) + 4)

// One block a call, as flagunseal's: the call, then its arguments.
#define ALLOW(nr) JEQ((nr), 0, 1), RET(SECCOMP_RET_ALLOW)
// Jumps count from the next instruction. Another call number skips 7, to the following block, with
// the number still loaded; once an argument replaces it, every path must end in a return.
#define ARG_IN(nr, i, a, b)                                                                           \
  JEQ((nr), 0, 7), LOAD(ARG_HIGH(i)), JEQ(0, 0, 4), LOAD(ARG_LOW(i)), JEQ((a), 1, 0), JEQ((b), 0, 1), \
      RET(SECCOMP_RET_ALLOW), RET(SECCOMP_RET_TRAP)
#define ARGS_EQ(nr, i, v, j, w)                                                                           \
  JEQ((nr), 0, 10), LOAD(ARG_HIGH(i)), JEQ(0, 0, 7), LOAD(ARG_LOW(i)), JEQ((v), 0, 5), LOAD(ARG_HIGH(j)), \
      JEQ(0, 0, 3), LOAD(ARG_LOW(j)), JEQ((w), 0, 1), RET(SECCOMP_RET_ALLOW), RET(SECCOMP_RET_TRAP)
#define ARG_CLEAR(nr, i, mask)                                                                                   \
  JEQ((nr), 0, 4), LOAD(ARG_LOW(i)), BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, (mask), 1, 0), RET(SECCOMP_RET_ALLOW), \
      RET(SECCOMP_RET_TRAP)

static void on_refused_call(int signal) {
  (void)signal;
  static const char line[] = "floor: the filter refused a system call\n";
  ssize_t written = write(STDERR_FILENO, line, sizeof line - 1);
  (void)written;
  // Returning from the handler would need rt_sigreturn, which the filter does not allow.
  _exit(1);
}

struct ruleset_attr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};

static int restrict_with_landlock(void) {
  const long abi = syscall(SYS_landlock_create_ruleset, NULL, 0, 1U);
  // A kernel without Landlock, or with it disabled, counts as success.
  if (abi < 0) return errno == ENOSYS || errno == EOPNOTSUPP;
  // Bits 0 to 12, widened by version: ABI 4 gives 0x7fff for files and 0x3 for the network.
  struct ruleset_attr rights = {(UINT64_C(1) << 13) - 1, 0, 0};
  if (abi >= 2) rights.handled_access_fs |= UINT64_C(1) << 13;
  if (abi >= 3) rights.handled_access_fs |= UINT64_C(1) << 14;
  if (abi >= 4) rights.handled_access_net = 0x3;
  if (abi >= 5) rights.handled_access_fs |= UINT64_C(1) << 15;
  if (abi >= 6) rights.scoped = 0x3;
  // An older kernel accepts this larger size only if the fields it does not know are zero, hence
  // the version checks.
  const int fd = (int)syscall(SYS_landlock_create_ruleset, &rights, sizeof rights, 0U);
  if (fd < 0) return 0;
  const int restricted = syscall(SYS_landlock_restrict_self, fd, 0U) == 0;
  close(fd);
  return restricted;
}

// Returns 0 on failure, leaving the steps already taken in force.
int confine_floor(void) {
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !restrict_with_landlock()) return 0;
  struct sigaction action = {0};
  action.sa_handler = on_refused_call;
  sigfillset(&action.sa_mask);
  if (sigaction(SIGSYS, &action, NULL) != 0) return 0;
  // Becomes a constant in the filter, so tgkill can reach only this process.
  const uint32_t pid = (uint32_t)getpid();
  // The split's jump of 38 must equal the length of the lower half, 8+5+2+2+8+2+8+2+1; recount it
  // when a block there changes.
  struct sock_filter program[] = {
      LOAD(offsetof(struct seccomp_data, arch)),
      JEQ(AUDIT_ARCH_X86_64, 1, 0),
      RET(SECCOMP_RET_KILL_PROCESS),
      LOAD(offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, SYS_tgkill, 0, 4),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, __X32_SYSCALL_BIT, 0, 2),
      JEQ(0xffffffffU, 1, 0),
      RET(SECCOMP_RET_KILL_PROCESS),
      RET(SECCOMP_RET_TRAP),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, SYS_madvise, 38, 0),
      ARG_IN(SYS_write, 0, STDOUT_FILENO, STDERR_FILENO),
      ARG_CLEAR(SYS_mmap, 2, PROT_EXEC),
      ALLOW(SYS_munmap),
      ALLOW(SYS_brk),
      ARG_IN(SYS_rt_sigaction, 0, SIGABRT, SIGABRT),
      ALLOW(SYS_rt_sigprocmask),
      ARG_IN(SYS_writev, 0, STDOUT_FILENO, STDERR_FILENO),
      ALLOW(SYS_mremap),
      RET(SECCOMP_RET_TRAP),
      ALLOW(SYS_madvise),
      ALLOW(SYS_getpid),
      ALLOW(SYS_exit),
      ALLOW(SYS_gettid),
      ARG_IN(SYS_futex, 1, FUTEX_WAKE, FUTEX_WAKE | FUTEX_PRIVATE_FLAG),
      ALLOW(SYS_exit_group),
      ARGS_EQ(SYS_tgkill, 0, pid, 2, SIGABRT),
      RET(SECCOMP_RET_TRAP),
  };
  const struct sock_fprog filter = {sizeof program / sizeof program[0], program};
  // valgrind answers ENOSYS, as flagunseal takes it: not offered.
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, &filter) == 0 || errno == ENOSYS;
}
