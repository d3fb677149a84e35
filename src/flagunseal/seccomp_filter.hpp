// flagunseal's seccomp filter: a fixed BPF program, the same on every run but for the process's own id.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>

namespace flagseal {

// What the filter needs to know of an architecture besides its call numbers. Its audit value carries
// its word size and byte order (__AUDIT_ARCH_64BIT, __AUDIT_ARCH_LE).
struct FilterArch {
  std::uint32_t audit;
  // x86-64's second set of numbers, x32's, each with x32_call_bit set.
  bool x32_numbers;
  // mmap's arguments passed in memory, where no filter can read them.
  bool mmap_in_memory;
};

// Every architecture the filter is written for. Across all of them, the calls that multiplex others
// (i386's, s390x's and ppc64el's socketcall and ipc) are refused as the calls behind them are: the
// filter allows no socket or IPC call, so there is nothing in them to tell apart.
constexpr FilterArch filter_archs[] = {
    {AUDIT_ARCH_X86_64, true, false},
    // mmap2; the old mmap, which takes its arguments in memory, is refused, and glibc does not call it.
    {AUDIT_ARCH_I386, false, false},
    {AUDIT_ARCH_AARCH64, false, false},
    // armhf and armel, one call table (EABI); mmap2, as on i386.
    {AUDIT_ARCH_ARM, false, false},
    {AUDIT_ARCH_PPC64LE, false, false},
    // Big-endian. Its mmap is the old one, which takes its arguments in memory, and glibc calls no other:
    // the filter cannot see whether the memory would be executable, so mmap is answered with ENOMEM and
    // the allocator takes its memory from brk.
    {AUDIT_ARCH_S390X, false, true},
    {AUDIT_ARCH_RISCV64, false, false},
};

// The bit of x32's call numbers. x86's headers alone define it, and each architecture's filter is laid
// out on every target (the tests lay out all of them).
constexpr std::uint32_t x32_call_bit = 0x40000000;
#ifdef __X32_SYSCALL_BIT
static_assert(x32_call_bit == __X32_SYSCALL_BIT);
#endif

constexpr bool is_64bit(const FilterArch& arch) noexcept { return (arch.audit & __AUDIT_ARCH_64BIT) != 0; }

// The target's architecture. A call made as another (i386's int 0x80 on an x86-64 kernel, arm's on an
// aarch64 one) or through x86-64's x32 numbers is the wrong program, and is killed unread.
#if defined(__x86_64__) && !defined(__ILP32__)
constexpr std::uint32_t filter_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t filter_arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__) && defined(__AARCH64EL__)
constexpr std::uint32_t filter_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && defined(__ARMEL__)
constexpr std::uint32_t filter_arch = AUDIT_ARCH_ARM;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t filter_arch = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
constexpr std::uint32_t filter_arch = AUDIT_ARCH_S390X;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr std::uint32_t filter_arch = AUDIT_ARCH_RISCV64;
#else
#error "flagunseal's seccomp filter knows x86-64, i386, aarch64, arm (little-endian), ppc64el, s390x and riscv64"
#endif

constexpr FilterArch native_filter_arch = *std::ranges::find(filter_archs, filter_arch, &FilterArch::audit);
static_assert(native_filter_arch.audit == filter_arch);
static_assert(((filter_arch & __AUDIT_ARCH_LE) != 0) == (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__));
static_assert(is_64bit(native_filter_arch) == (sizeof(long) == 8));

// The calls the filter names, by one architecture's numbers.
struct FilterCalls {
  long write;
  long writev;
  long mmap;
  long munmap;
  long mremap;
  long brk;
  long madvise;
  long futex;
  long rt_sigprocmask;
  long rt_sigaction;
  long getpid;
  long gettid;
  long tgkill;
  long exit_group;
  long exit;
};

// The target's, from its own headers. 32-bit targets map memory with mmap2, which takes the offset in
// pages.
constexpr FilterCalls native_filter_calls{
    .write = SYS_write,
    .writev = SYS_writev,
#ifdef SYS_mmap2
    .mmap = SYS_mmap2,
#else
    .mmap = SYS_mmap,
#endif
    .munmap = SYS_munmap,
    .mremap = SYS_mremap,
    .brk = SYS_brk,
    .madvise = SYS_madvise,
    .futex = SYS_futex,
    .rt_sigprocmask = SYS_rt_sigprocmask,
    .rt_sigaction = SYS_rt_sigaction,
    .getpid = SYS_getpid,
    .gettid = SYS_gettid,
    .tgkill = SYS_tgkill,
    .exit_group = SYS_exit_group,
    .exit = SYS_exit,
};
#ifdef SYS_mmap2
static_assert(!is_64bit(native_filter_arch));
#endif

namespace bpf {

constexpr std::uint16_t load = BPF_LD | BPF_W | BPF_ABS;
constexpr std::uint16_t ret = BPF_RET | BPF_K;
constexpr std::uint16_t jeq = BPF_JMP | BPF_JEQ | BPF_K;
constexpr std::uint16_t jge = BPF_JMP | BPF_JGE | BPF_K;
constexpr std::uint16_t jgt = BPF_JMP | BPF_JGT | BPF_K;
constexpr std::uint16_t jset = BPF_JMP | BPF_JSET | BPF_K;

constexpr sock_filter statement(std::uint16_t code, std::uint32_t k) noexcept { return {code, 0, 0, k}; }
constexpr sock_filter jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) noexcept {
  return {code, jt, jf, k};
}

constexpr std::uint32_t arch = offsetof(seccomp_data, arch);
constexpr std::uint32_t nr = offsetof(seccomp_data, nr);

}  // namespace bpf

// What the filter does with one call: allows it, allows it for some values of its arguments and traps
// it for the others, or answers it with an error.
struct FilterRule {
  enum class Kind : std::uint8_t { allow, arg_in, args_eq, arg_clear, error };
  long call;
  Kind kind;
  // arg_in: argument i equal to a or to b; args_eq: argument i equal to a, and argument j to b;
  // arg_clear: argument i with none of the bits of a, all in its low half; error: the errno a.
  unsigned i;
  std::uint32_t a;
  unsigned j;
  std::uint32_t b;
};

// A program being laid out, one block of instructions a rule. Each block starts with the call's number
// in the accumulator and tests it; another call jumps past the block, the number still loaded; the
// block's own call is allowed or refused inside it. A jump counts the instructions after it, so each
// block is whole by itself.
class FilterProgram {
 public:
  // Enough for every rule in its largest form, and the tests around them.
  static constexpr std::size_t capacity = 160;

  constexpr explicit FilterProgram(const FilterArch& arch) noexcept : arch_(arch) {}

  [[nodiscard]] constexpr std::span<const sock_filter> view() const noexcept { return {code_.data(), size_}; }
  [[nodiscard]] constexpr sock_filter* data() noexcept { return code_.data(); }
  [[nodiscard]] constexpr std::size_t size() const noexcept { return size_; }

  constexpr void put(sock_filter insn) noexcept { code_[size_++] = insn; }
  // Sets the jump at `at` to land on the next instruction put.
  constexpr void land_true(std::size_t at) noexcept { code_[at].jt = static_cast<std::uint8_t>(size_ - at - 1); }
  constexpr void land_false(std::size_t at) noexcept { code_[at].jf = static_cast<std::uint8_t>(size_ - at - 1); }

  // One instruction a line, so that each jump can be counted by eye. `h` is the two instructions that
  // test an argument's high half, where the architecture has one: an argument of a 32-bit architecture
  // is its low half alone, as the kernel reads it. An int argument reaches a 64-bit kernel
  // sign-extended, so a value the filter allows has its high half zero.
  constexpr void put_rule(const FilterRule& rule) noexcept {
    const std::uint8_t h = is_64bit(arch_) ? 2 : 0;
    switch (rule.kind) {
      case FilterRule::Kind::allow:
        put(bpf::jump(bpf::jeq, rule.call, 0, 1));
        put(bpf::statement(bpf::ret, SECCOMP_RET_ALLOW));
        return;
      case FilterRule::Kind::error:
        put(bpf::jump(bpf::jeq, rule.call, 0, 1));
        put(bpf::statement(bpf::ret, SECCOMP_RET_ERRNO | (rule.a & SECCOMP_RET_DATA)));
        return;
      case FilterRule::Kind::arg_in:
        put(bpf::jump(bpf::jeq, rule.call, 0, 5 + h));
        put_high_zero(rule.i, 4);
        put(bpf::statement(bpf::load, arg_low(rule.i)));
        put(bpf::jump(bpf::jeq, rule.a, 1, 0));
        put(bpf::jump(bpf::jeq, rule.b, 0, 1));
        put(bpf::statement(bpf::ret, SECCOMP_RET_ALLOW));
        put(bpf::statement(bpf::ret, SECCOMP_RET_TRAP));
        return;
      case FilterRule::Kind::args_eq:
        put(bpf::jump(bpf::jeq, rule.call, 0, 6 + 2 * h));
        put_high_zero(rule.i, 5 + h);
        put(bpf::statement(bpf::load, arg_low(rule.i)));
        put(bpf::jump(bpf::jeq, rule.a, 0, 3 + h));
        put_high_zero(rule.j, 3);
        put(bpf::statement(bpf::load, arg_low(rule.j)));
        put(bpf::jump(bpf::jeq, rule.b, 0, 1));
        put(bpf::statement(bpf::ret, SECCOMP_RET_ALLOW));
        put(bpf::statement(bpf::ret, SECCOMP_RET_TRAP));
        return;
      case FilterRule::Kind::arg_clear:
        put(bpf::jump(bpf::jeq, rule.call, 0, 4));
        put(bpf::statement(bpf::load, arg_low(rule.i)));
        put(bpf::jump(bpf::jset, rule.a, 1, 0));
        put(bpf::statement(bpf::ret, SECCOMP_RET_ALLOW));
        put(bpf::statement(bpf::ret, SECCOMP_RET_TRAP));
        return;
    }
  }

 private:
  // The halves of a call's 64-bit argument, in the architecture's byte order.
  [[nodiscard]] constexpr std::uint32_t arg_low(unsigned index) const noexcept {
    const bool little = (arch_.audit & __AUDIT_ARCH_LE) != 0;
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + sizeof(std::uint64_t) * index) +
           (little ? 0 : sizeof(std::uint32_t));
  }
  [[nodiscard]] constexpr std::uint32_t arg_high(unsigned index) const noexcept {
    return arg_low(index) ^ sizeof(std::uint32_t);
  }
  // The high half zero, or a jump `to_trap` instructions on; nothing on a 32-bit architecture.
  // NOLINTNEXTLINE(bugprone-easily-swappable-parameters): each is spelt out at every use
  constexpr void put_high_zero(unsigned index, std::uint8_t to_trap) noexcept {
    if (!is_64bit(arch_)) return;
    put(bpf::statement(bpf::load, arg_high(index)));
    put(bpf::jump(bpf::jeq, 0, 0, to_trap));
  }

  FilterArch arch_;
  std::array<sock_filter, capacity> code_{};
  std::size_t size_ = 0;
};

// What the run calls once its input is read, and what glibc calls on the paths that remain: writing the
// flag or a message, the allocator's growing and shrinking, the unwinder's first set-up (a futex wake,
// which nobody waits for in a run of one thread), abort's signal to itself, with its action put back to
// the default where SIGABRT was ignored from the start, and the end. Any other call traps (SIGSYS, whose
// handler names it); a call of another architecture kills the process. `pid` is the process's own.
//
// The kernel runs a filter over every call number as it loads it, and a refused number walks as far as
// the trap, so the rules are laid out by number: past the highest one, straight to the trap; below,
// one test splits them in two, and each half is a chain of blocks ending in the trap. Splitting the halves
// again would shorten the walk by about as much as it lengthens the program, which the load pays for too.
constexpr FilterProgram seccomp_program(const FilterArch& arch, const FilterCalls& calls, std::uint32_t pid) noexcept {
  using Kind = FilterRule::Kind;
  std::array<FilterRule, 15> rules{{
      {calls.write, Kind::arg_in, 0, STDOUT_FILENO, 0, STDERR_FILENO},
      {calls.writev, Kind::arg_in, 0, STDOUT_FILENO, 0, STDERR_FILENO},
      arch.mmap_in_memory ? FilterRule{calls.mmap, Kind::error, 0, ENOMEM, 0, 0}
                          : FilterRule{calls.mmap, Kind::arg_clear, 2, PROT_EXEC, 0, 0},
      {calls.munmap, Kind::allow, 0, 0, 0, 0},
      {calls.mremap, Kind::allow, 0, 0, 0, 0},
      {calls.brk, Kind::allow, 0, 0, 0, 0},
      {calls.madvise, Kind::allow, 0, 0, 0, 0},
      {calls.futex, Kind::arg_in, 1, FUTEX_WAKE, 1, FUTEX_WAKE | FUTEX_PRIVATE_FLAG},
      {calls.rt_sigprocmask, Kind::allow, 0, 0, 0, 0},
      {calls.rt_sigaction, Kind::arg_in, 0, SIGABRT, 0, SIGABRT},
      {calls.getpid, Kind::allow, 0, 0, 0, 0},
      {calls.gettid, Kind::allow, 0, 0, 0, 0},
      {calls.tgkill, Kind::args_eq, 0, pid, 2, SIGABRT},
      {calls.exit_group, Kind::allow, 0, 0, 0, 0},
      {calls.exit, Kind::allow, 0, 0, 0, 0},
  }};
  std::ranges::sort(rules, {}, &FilterRule::call);
  const std::size_t split = (rules.size() + 1) / 2;

  FilterProgram program(arch);
  program.put(bpf::statement(bpf::load, bpf::arch));
  program.put(bpf::jump(bpf::jeq, arch.audit, 1, 0));
  program.put(bpf::statement(bpf::ret, SECCOMP_RET_KILL_PROCESS));
  program.put(bpf::statement(bpf::load, bpf::nr));
  const std::size_t in_range = program.size();
  program.put(bpf::jump(bpf::jgt, static_cast<std::uint32_t>(rules.back().call), 0, 0));
  if (arch.x32_numbers) {
    // x32's numbers, all with the bit set; -1, which has it too, is no call but a tracer skipping one,
    // and is refused as any other call.
    program.put(bpf::jump(bpf::jge, x32_call_bit, 0, 2));
    program.put(bpf::jump(bpf::jeq, 0xffffffffU, 1, 0));
    program.put(bpf::statement(bpf::ret, SECCOMP_RET_KILL_PROCESS));
  }
  program.put(bpf::statement(bpf::ret, SECCOMP_RET_TRAP));
  program.land_false(in_range);
  const std::size_t upper = program.size();
  program.put(bpf::jump(bpf::jge, static_cast<std::uint32_t>(rules[split].call), 0, 0));
  for (std::size_t r = 0; r < split; ++r) program.put_rule(rules[r]);
  program.put(bpf::statement(bpf::ret, SECCOMP_RET_TRAP));
  program.land_true(upper);
  for (std::size_t r = split; r < rules.size(); ++r) program.put_rule(rules[r]);
  program.put(bpf::statement(bpf::ret, SECCOMP_RET_TRAP));
  return program;
}

// The target's own.
constexpr FilterProgram seccomp_program(std::uint32_t pid) noexcept {
  return seccomp_program(native_filter_arch, native_filter_calls, pid);
}
static_assert(seccomp_program(0).size() < FilterProgram::capacity);

}  // namespace flagseal
