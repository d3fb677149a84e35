// flagunseal's seccomp filter: a fixed BPF program, the same on every run but for the process's own id.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>

namespace flagseal {

// The architecture whose call numbers the filter holds; a call made as another (i386's int 0x80 on an
// x86-64 kernel, say) or through x86-64's x32 numbers is the wrong program, and is killed unread.
#if defined(__x86_64__)
constexpr std::uint32_t filter_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__) && defined(__AARCH64EL__)
constexpr std::uint32_t filter_arch = AUDIT_ARCH_AARCH64;
#elif defined(__i386__)
constexpr std::uint32_t filter_arch = AUDIT_ARCH_I386;
#elif defined(__arm__) && defined(__ARMEL__)
constexpr std::uint32_t filter_arch = AUDIT_ARCH_ARM;
#else
#error "flagunseal's seccomp filter knows x86-64, aarch64, i386 and arm, little-endian"
#endif

namespace bpf {

constexpr std::uint16_t load = BPF_LD | BPF_W | BPF_ABS;
constexpr std::uint16_t ret = BPF_RET | BPF_K;
constexpr std::uint16_t jeq = BPF_JMP | BPF_JEQ | BPF_K;
constexpr std::uint16_t jge = BPF_JMP | BPF_JGE | BPF_K;
constexpr std::uint16_t jset = BPF_JMP | BPF_JSET | BPF_K;

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) noexcept { return {code, 0, 0, k}; }
constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) noexcept {
  return {code, jt, jf, k};
}

constexpr std::uint32_t arch = offsetof(seccomp_data, arch);
constexpr std::uint32_t nr = offsetof(seccomp_data, nr);
// The halves of a call's 64-bit argument, little-endian. An int argument reaches the kernel sign-extended,
// so a value the filter allows has its high half zero.
constexpr std::uint32_t arg_low(unsigned index) noexcept {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + sizeof(std::uint64_t) * index);
}
constexpr std::uint32_t arg_high(unsigned index) noexcept { return arg_low(index) + sizeof(std::uint32_t); }

}  // namespace bpf

// The blocks of the filter. Each starts with the call's number in the accumulator and tests it; another
// call jumps past the block, the number still loaded; the block's own call is allowed or refused inside
// it. A jump counts the instructions after it, so each block is whole by itself.
// One instruction a line, so that each jump can be counted by eye.
// clang-format off
#define FLAGSEAL_ALLOW(call)                                        \
  bpf::jump(bpf::jeq, call, 0, 1),                                  \
  bpf::statement(bpf::ret, SECCOMP_RET_ALLOW)
// Argument `index` equal to a or to b.
#define FLAGSEAL_ALLOW_ARG_IN(call, index, a, b)                    \
  bpf::jump(bpf::jeq, call, 0, 7),                                  \
  bpf::statement(bpf::load, bpf::arg_high(index)),                  \
  bpf::jump(bpf::jeq, 0, 0, 4),                                     \
  bpf::statement(bpf::load, bpf::arg_low(index)),                   \
  bpf::jump(bpf::jeq, a, 1, 0),                                     \
  bpf::jump(bpf::jeq, b, 0, 1),                                     \
  bpf::statement(bpf::ret, SECCOMP_RET_ALLOW),                      \
  bpf::statement(bpf::ret, SECCOMP_RET_TRAP)
#define FLAGSEAL_ALLOW_ARG_EQ(call, index, value) FLAGSEAL_ALLOW_ARG_IN(call, index, value, value)
// Argument i equal to v, and argument j to w.
#define FLAGSEAL_ALLOW_ARGS_EQ(call, i, v, j, w)                    \
  bpf::jump(bpf::jeq, call, 0, 10),                                 \
  bpf::statement(bpf::load, bpf::arg_high(i)),                      \
  bpf::jump(bpf::jeq, 0, 0, 7),                                     \
  bpf::statement(bpf::load, bpf::arg_low(i)),                       \
  bpf::jump(bpf::jeq, v, 0, 5),                                     \
  bpf::statement(bpf::load, bpf::arg_high(j)),                      \
  bpf::jump(bpf::jeq, 0, 0, 3),                                     \
  bpf::statement(bpf::load, bpf::arg_low(j)),                       \
  bpf::jump(bpf::jeq, w, 0, 1),                                     \
  bpf::statement(bpf::ret, SECCOMP_RET_ALLOW),                      \
  bpf::statement(bpf::ret, SECCOMP_RET_TRAP)
// Argument `index` with none of the bits of `mask`, all in its low half.
#define FLAGSEAL_ALLOW_ARG_CLEAR(call, index, mask)                 \
  bpf::jump(bpf::jeq, call, 0, 4),                                  \
  bpf::statement(bpf::load, bpf::arg_low(index)),                   \
  bpf::jump(bpf::jset, mask, 1, 0),                                 \
  bpf::statement(bpf::ret, SECCOMP_RET_ALLOW),                      \
  bpf::statement(bpf::ret, SECCOMP_RET_TRAP)
// clang-format on

// 32-bit targets map memory with mmap2, which takes the offset in pages; their old mmap takes its
// arguments through memory, where no filter can read them.
#ifdef SYS_mmap2
constexpr long mmap_call = SYS_mmap2;
#else
constexpr long mmap_call = SYS_mmap;
#endif

// What the run calls once its input is read, and what glibc calls on the paths that remain: writing the
// flag or a message, the allocator's growing and shrinking, the unwinder's first set-up (a futex wake,
// which nobody waits for in a run of one thread), abort's signal to itself, with its action put back to
// the default where SIGABRT was ignored from the start, and the end. Any other call traps (SIGSYS, whose
// handler names it); a call of another architecture kills the process. `pid` is the process's own.
constexpr auto seccomp_program(std::uint32_t pid) noexcept {
  return std::to_array<sock_filter>({
      bpf::statement(bpf::load, bpf::arch),
      bpf::jump(bpf::jeq, filter_arch, 1, 0),
      bpf::statement(bpf::ret, SECCOMP_RET_KILL_PROCESS),
      bpf::statement(bpf::load, bpf::nr),
#ifdef __x86_64__
      // x32's numbers, all with the bit set; -1, which has it too, is no call but a tracer skipping one,
      // and is refused as any other call.
      bpf::jump(bpf::jge, __X32_SYSCALL_BIT, 0, 2),
      bpf::jump(bpf::jeq, 0xffffffffU, 1, 0),
      bpf::statement(bpf::ret, SECCOMP_RET_KILL_PROCESS),
#endif
      FLAGSEAL_ALLOW_ARG_IN(SYS_write, 0, STDOUT_FILENO, STDERR_FILENO),
      FLAGSEAL_ALLOW_ARG_IN(SYS_writev, 0, STDOUT_FILENO, STDERR_FILENO),
      FLAGSEAL_ALLOW_ARG_CLEAR(mmap_call, 2, PROT_EXEC),
      FLAGSEAL_ALLOW(SYS_munmap),
      FLAGSEAL_ALLOW(SYS_mremap),
      FLAGSEAL_ALLOW(SYS_brk),
      FLAGSEAL_ALLOW(SYS_madvise),
      FLAGSEAL_ALLOW_ARG_IN(SYS_futex, 1, FUTEX_WAKE, FUTEX_WAKE | FUTEX_PRIVATE_FLAG),
      FLAGSEAL_ALLOW(SYS_rt_sigprocmask),
      FLAGSEAL_ALLOW_ARG_EQ(SYS_rt_sigaction, 0, SIGABRT),
      FLAGSEAL_ALLOW(SYS_getpid),
      FLAGSEAL_ALLOW(SYS_gettid),
      FLAGSEAL_ALLOW_ARGS_EQ(SYS_tgkill, 0, pid, 2, SIGABRT),
      FLAGSEAL_ALLOW(SYS_exit_group),
      FLAGSEAL_ALLOW(SYS_exit),
      bpf::statement(bpf::ret, SECCOMP_RET_TRAP),
  });
}

#undef FLAGSEAL_ALLOW
#undef FLAGSEAL_ALLOW_ARG_IN
#undef FLAGSEAL_ALLOW_ARG_EQ
#undef FLAGSEAL_ALLOW_ARGS_EQ
#undef FLAGSEAL_ALLOW_ARG_CLEAR

}  // namespace flagseal
