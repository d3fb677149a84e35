// flagunseal's fixed seccomp filter against the one libseccomp makes from the same list of calls: a
// classic-BPF interpreter runs both over every call number of the target's range, of x32 and of other
// architectures, with the argument values that either one tells apart, and the two must agree on each.
#include "seccomp_filter.hpp"

#include <gtest/gtest.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using flagseal::seccomp_program;

constexpr std::uint32_t pid = 4242;

// Classic BPF as the kernel runs it over one seccomp_data. Each step is false where the program would
// leave its bounds, read outside the data or divide by zero, which the kernel's checker would refuse.
class Machine {
 public:
  explicit Machine(const seccomp_data& data) noexcept : data_(data) {}

  // The program's verdict, or nothing for a program the kernel would refuse.
  std::optional<std::uint32_t> run(std::span<const sock_filter> program) {
    for (std::size_t pc = 0; pc < program.size(); ++pc) {
      const sock_filter& insn = program[pc];
      bool ok = true;
      switch (BPF_CLASS(insn.code)) {
        case BPF_LD: ok = load(insn, a_); break;
        case BPF_LDX: ok = BPF_MODE(insn.code) != BPF_ABS && load(insn, x_); break;
        case BPF_ST: ok = store(insn.k, a_); break;
        case BPF_STX: ok = store(insn.k, x_); break;
        case BPF_ALU: ok = alu(insn); break;
        case BPF_JMP: {
          const std::optional<std::size_t> offset = jump(insn);
          ok = offset && pc + 1 + *offset < program.size();
          if (ok) pc += *offset;
          break;
        }
        case BPF_RET: return BPF_RVAL(insn.code) == BPF_A ? a_ : insn.k;
        case BPF_MISC: misc(insn); break;
        default: ok = false;
      }
      if (!ok) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  bool load(const sock_filter& insn, std::uint32_t& into) const {
    switch (BPF_MODE(insn.code)) {
      case BPF_ABS:
        if (BPF_SIZE(insn.code) != BPF_W || insn.k % 4 != 0 || insn.k + 4 > sizeof data_) return false;
        std::memcpy(&into, reinterpret_cast<const unsigned char*>(&data_) + insn.k, sizeof into);
        return true;
      case BPF_IMM: into = insn.k; return true;
      case BPF_MEM:
        if (insn.k >= BPF_MEMWORDS) return false;
        into = memory_[insn.k];
        return true;
      case BPF_LEN: into = sizeof data_; return true;
      default: return false;
    }
  }

  bool store(std::uint32_t at, std::uint32_t value) {
    if (at >= BPF_MEMWORDS) return false;
    memory_[at] = value;
    return true;
  }

  [[nodiscard]] std::uint32_t operand(const sock_filter& insn) const {
    return BPF_SRC(insn.code) == BPF_X ? x_ : insn.k;
  }

  bool alu(const sock_filter& insn) {
    const std::uint32_t b = operand(insn);
    switch (BPF_OP(insn.code)) {
      case BPF_ADD: a_ += b; return true;
      case BPF_SUB: a_ -= b; return true;
      case BPF_MUL: a_ *= b; return true;
      case BPF_DIV:
        if (b == 0) return false;
        a_ /= b;
        return true;
      case BPF_MOD:
        if (b == 0) return false;
        a_ %= b;
        return true;
      case BPF_AND: a_ &= b; return true;
      case BPF_OR: a_ |= b; return true;
      case BPF_XOR: a_ ^= b; return true;
      case BPF_LSH: a_ = b < 32 ? a_ << b : 0; return true;
      case BPF_RSH: a_ = b < 32 ? a_ >> b : 0; return true;
      case BPF_NEG: a_ = 0 - a_; return true;
      default: return false;
    }
  }

  void misc(const sock_filter& insn) {
    if (BPF_MISCOP(insn.code) == BPF_TAX) {
      x_ = a_;
    } else {
      a_ = x_;
    }
  }

  // How many instructions the jump skips.
  [[nodiscard]] std::optional<std::size_t> jump(const sock_filter& insn) const {
    const std::uint32_t b = operand(insn);
    switch (BPF_OP(insn.code)) {
      case BPF_JA: return insn.k;
      case BPF_JEQ: return a_ == b ? insn.jt : insn.jf;
      case BPF_JGT: return a_ > b ? insn.jt : insn.jf;
      case BPF_JGE: return a_ >= b ? insn.jt : insn.jf;
      case BPF_JSET: return (a_ & b) != 0 ? insn.jt : insn.jf;
      default: return std::nullopt;
    }
  }

  const seccomp_data& data_;
  std::uint32_t a_ = 0;
  std::uint32_t x_ = 0;
  std::array<std::uint32_t, BPF_MEMWORDS> memory_{};
};

std::optional<std::uint32_t> simulate(std::span<const sock_filter> program, const seccomp_data& data) {
  return Machine(data).run(program);
}

// Argument `index` equal to `value`, or with none of the bits of `mask`, as libseccomp's SCMP_A0 to
// SCMP_A5 make them in C.
constexpr scmp_arg_cmp equal(unsigned index, scmp_datum_t value) { return {index, SCMP_CMP_EQ, value, 0}; }
constexpr scmp_arg_cmp clear(unsigned index, scmp_datum_t mask) { return {index, SCMP_CMP_MASKED_EQ, mask, 0}; }

// The same list of calls as the product's, written for libseccomp, with the same actions: a call of
// another architecture kills the process, any call not listed traps.
std::vector<sock_filter> libseccomp_program() {
  // The actions of its level 3 (a kernel of Linux 4.14 on), whatever the kernel or emulator here
  // offers: the program is only generated, never loaded.
  EXPECT_EQ(seccomp_api_set(3), 0);
  const scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_TRAP);
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS), 0);
  const auto allow = [ctx](int call, std::initializer_list<scmp_arg_cmp> args = {}) {
    EXPECT_EQ(seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, call, static_cast<unsigned>(args.size()),
                                     args.size() == 0 ? nullptr : std::data(args)),
              0)
        << "call " << call;
  };
  for (const scmp_datum_t fd : {1, 2}) {
    allow(SCMP_SYS(write), {equal(0, fd)});
    allow(SCMP_SYS(writev), {equal(0, fd)});
  }
#ifdef SYS_mmap2
  allow(SCMP_SYS(mmap2), {clear(2, PROT_EXEC)});
#else
  allow(SCMP_SYS(mmap), {clear(2, PROT_EXEC)});
#endif
  for (const int call : {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise), SCMP_SYS(rt_sigprocmask),
                         SCMP_SYS(getpid), SCMP_SYS(gettid), SCMP_SYS(exit_group), SCMP_SYS(exit)}) {
    allow(call);
  }
  for (const scmp_datum_t op : {FUTEX_WAKE, FUTEX_WAKE | FUTEX_PRIVATE_FLAG}) {
    allow(SCMP_SYS(futex), {equal(1, op)});
  }
  allow(SCMP_SYS(rt_sigaction), {equal(0, SIGABRT)});
  allow(SCMP_SYS(tgkill), {equal(0, pid), equal(2, SIGABRT)});

  std::vector<sock_filter> program;
  const int fd = memfd_create("libseccomp_program", MFD_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(seccomp_export_bpf(ctx, fd), 0);
  seccomp_release(ctx);
  const off_t size = lseek(fd, 0, SEEK_END);
  EXPECT_EQ(size % static_cast<off_t>(sizeof(sock_filter)), 0);
  program.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
  EXPECT_EQ(pread(fd, program.data(), static_cast<std::size_t>(size), 0), size);
  close(fd);
  return program;
}

// Every call number of the target and well past it, x32's, and the edges of the range.
std::vector<std::uint32_t> call_numbers() {
  std::vector<std::uint32_t> numbers;
  for (std::uint32_t n = 0; n < 1100; ++n) {
    numbers.push_back(n);
    numbers.push_back(n | 0x40000000U);
  }
  for (const std::uint32_t n : {0x3fffffffU, 0x7fffffffU, 0x80000000U, 0xbfffffffU, 0xffffffffU}) {
    numbers.push_back(n);
  }
  return numbers;
}

// Each value that an argument test of either filter tells apart, and its neighbours in both halves.
constexpr std::uint64_t high = std::uint64_t{1} << 32;
constexpr std::uint64_t argument_values[] = {0,
                                             1,
                                             2,
                                             3,
                                             PROT_EXEC,
                                             PROT_READ | PROT_WRITE | PROT_EXEC,
                                             SIGABRT,
                                             SIGSYS,
                                             FUTEX_WAKE | FUTEX_PRIVATE_FLAG,
                                             FUTEX_WAIT_PRIVATE,
                                             pid,
                                             pid + 1,
                                             high | 1,
                                             high | pid,
                                             0xffffffffU,
                                             ~std::uint64_t{0}};

// NOLINTNEXTLINE(bugprone-easily-swappable-parameters): the architecture's constants cannot pass for a call's number
seccomp_data call(std::uint32_t arch, long nr) {
  seccomp_data data{};
  data.arch = arch;
  data.nr = static_cast<int>(nr);
  data.instruction_pointer = 0x1000;
  return data;
}

// The call alone; on the filter's own architecture, also two of the first three arguments at a time,
// every pair of values, the rest zero, and then all six the same.
std::vector<seccomp_data> cases_of(std::uint32_t arch, std::uint32_t nr) {
  std::vector<seccomp_data> cases{call(arch, nr)};
  if (arch != flagseal::filter_arch) return cases;
  for (const auto& [i, j] : {std::pair{0, 1}, std::pair{0, 2}, std::pair{1, 2}}) {
    for (const std::uint64_t v : argument_values) {
      for (const std::uint64_t w : argument_values) {
        seccomp_data& data = cases.emplace_back(call(arch, nr));
        data.args[i] = v;
        data.args[j] = w;
      }
    }
  }
  for (const std::uint64_t v : argument_values) {
    seccomp_data& data = cases.emplace_back(call(arch, nr));
    std::ranges::fill(data.args, v);
  }
  return cases;
}

TEST(SeccompFilter, AllowsExactlyWhatLibseccompsFilterAllows) {
  const auto ours = seccomp_program(pid);
  const std::vector<sock_filter> theirs = libseccomp_program();
  ASSERT_FALSE(theirs.empty());
  std::size_t compared = 0;
  for (const std::uint32_t arch :
       {flagseal::filter_arch, std::uint32_t{AUDIT_ARCH_X86_64}, std::uint32_t{AUDIT_ARCH_I386},
        std::uint32_t{AUDIT_ARCH_AARCH64}, std::uint32_t{AUDIT_ARCH_ARM}, std::uint32_t{0}}) {
    for (const std::uint32_t nr : call_numbers()) {
      for (const seccomp_data& data : cases_of(arch, nr)) {
        const std::optional<std::uint32_t> want = simulate(theirs, data);
        ASSERT_TRUE(want.has_value()) << "libseccomp's program fails on call " << data.nr;
        ASSERT_EQ(simulate(ours, data), want)
            << "arch " << std::hex << data.arch << std::dec << ", call " << data.nr << ", arguments " << data.args[0]
            << ", " << data.args[1] << ", " << data.args[2] << ", " << data.args[5];
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 1'000'000U);
}

// A few verdicts spelt out, so that the comparison cannot pass on two filters that both allow nothing.
struct Verdict {
  const char* name;
  std::uint32_t arch;
  long nr;
  std::array<std::uint64_t, 3> args;
  std::uint32_t action;
};

#ifdef __x86_64__
constexpr std::uint32_t other_arch = AUDIT_ARCH_I386;
#else
constexpr std::uint32_t other_arch = AUDIT_ARCH_X86_64;
#endif
constexpr std::uint32_t here = flagseal::filter_arch;

class SeccompVerdict : public testing::TestWithParam<Verdict> {};

TEST_P(SeccompVerdict, IsTheFiltersAction) {
  const Verdict& v = GetParam();
  seccomp_data data = call(v.arch, v.nr);
  for (std::size_t i = 0; i < v.args.size(); ++i) data.args[i] = v.args[i];
  EXPECT_EQ(simulate(seccomp_program(pid), data), v.action);
}

const Verdict verdicts[] = {
    {"WriteToStandardOutput", here, SYS_write, {1, 0, 0}, SECCOMP_RET_ALLOW},
    {"WriteToStandardError", here, SYS_write, {2, 0, 0}, SECCOMP_RET_ALLOW},
    {"WriteToAnotherDescriptor", here, SYS_write, {3, 0, 0}, SECCOMP_RET_TRAP},
    {"WriteWithHighBitsSet", here, SYS_write, {(std::uint64_t{1} << 32) | 1, 0, 0}, SECCOMP_RET_TRAP},
    {"ExecutableMemory", here, flagseal::mmap_call, {0, 4096, PROT_READ | PROT_EXEC}, SECCOMP_RET_TRAP},
    {"AbortsOwnSignal", here, SYS_tgkill, {pid, pid, SIGABRT}, SECCOMP_RET_ALLOW},
    {"AnotherSignal", here, SYS_tgkill, {pid, pid, SIGSYS}, SECCOMP_RET_TRAP},
    {"AbortToAnotherProcess", here, SYS_tgkill, {pid + 1, pid + 1, SIGABRT}, SECCOMP_RET_TRAP},
    {"SigsysHandlerReplaced", here, SYS_rt_sigaction, {SIGSYS, 0, 0}, SECCOMP_RET_TRAP},
    {"OpenAt", here, SYS_openat, {0, 0, 0}, SECCOMP_RET_TRAP},
    {"ExitGroup", here, SYS_exit_group, {0, 0, 0}, SECCOMP_RET_ALLOW},
    {"AnotherArchitecture", other_arch, SYS_write, {1, 0, 0}, SECCOMP_RET_KILL_PROCESS},
#ifdef __x86_64__
    {"X32Call", here, SYS_write | __X32_SYSCALL_BIT, {1, 0, 0}, SECCOMP_RET_KILL_PROCESS},
#endif
};

INSTANTIATE_TEST_SUITE_P(Calls, SeccompVerdict, testing::ValuesIn(verdicts),
                         [](const testing::TestParamInfo<Verdict>& info) { return std::string(info.param.name); });

}  // namespace
