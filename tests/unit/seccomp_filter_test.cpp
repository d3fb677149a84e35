// flagunseal's fixed seccomp filter against the one libseccomp makes from the same list of calls, on
// every architecture the filter is written for: a classic-BPF interpreter runs both over every call
// number of the architecture's range, of x32 and of other architectures, with the argument values that
// either one tells apart, and the two must agree on each. The target's own filter takes its numbers from
// its headers; another architecture's filter is laid out here with libseccomp's numbers for it, so that
// what is compared there is the layout, the audit value, the halves of each argument and the mmap.
#include "seccomp_filter.hpp"

#include <gtest/gtest.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

using flagseal::FilterArch;
using flagseal::FilterCalls;
using flagseal::FilterProgram;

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

// A 64-bit field's halves as a kernel of the architecture `own` holds them: the machine loads 32-bit
// words, and on an architecture of the other byte order than this one's, each word of such a field is
// where the other is here.
seccomp_data in_byte_order(seccomp_data data, std::uint32_t own) {
  const bool little = (own & __AUDIT_ARCH_LE) != 0;
  if (little == (std::endian::native == std::endian::little)) return data;
  const auto swapped = [](std::uint64_t v) { return (v << 32) | (v >> 32); };
  data.instruction_pointer = swapped(data.instruction_pointer);
  for (auto& arg : data.args) arg = swapped(arg);
  return data;
}

// The program's verdict on `data`, run by a kernel of the architecture `own`.
std::optional<std::uint32_t> simulate(std::span<const sock_filter> program, const seccomp_data& data,
                                      std::uint32_t own) {
  const seccomp_data held = in_byte_order(data, own);
  return Machine(held).run(program);
}

// Argument `index` equal to `value`, or with none of the bits of `mask`, as libseccomp's SCMP_A0 to
// SCMP_A5 make them in C.
constexpr scmp_arg_cmp equal(unsigned index, scmp_datum_t value) { return {index, SCMP_CMP_EQ, value, 0}; }
constexpr scmp_arg_cmp clear(unsigned index, scmp_datum_t mask) { return {index, SCMP_CMP_MASKED_EQ, mask, 0}; }

// The architectures of Debian's releases, by libseccomp's tokens (which are the kernel's audit values).
struct Architecture {
  const char* name;
  std::uint32_t token;
};
constexpr Architecture architectures[] = {
    {"x86_64", SCMP_ARCH_X86_64}, {"i386", SCMP_ARCH_X86},       {"aarch64", SCMP_ARCH_AARCH64},
    {"arm", SCMP_ARCH_ARM},       {"ppc64le", SCMP_ARCH_PPC64LE}, {"s390x", SCMP_ARCH_S390X},
    {"riscv64", SCMP_ARCH_RISCV64},
};

void PrintTo(const Architecture& architecture, std::ostream* out) { *out << architecture.name; }

const FilterArch* filter_arch_of(std::uint32_t token) {
  const auto* found = std::ranges::find(flagseal::filter_archs, token, &FilterArch::audit);
  return found == std::end(flagseal::filter_archs) ? nullptr : found;
}

// 32-bit architectures map memory with mmap2.
const char* mmap_name(std::uint32_t token) { return (token & __AUDIT_ARCH_64BIT) != 0 ? "mmap" : "mmap2"; }

// The architecture's number of a call, by libseccomp's table.
long number_of(std::uint32_t token, const char* name) {
  const int number = seccomp_syscall_resolve_name_arch(token, name);
  EXPECT_GE(number, 0) << name << " on " << std::hex << token;
  return number;
}

// The filter of the architecture `token`: the target's own, or one laid out with libseccomp's numbers.
FilterProgram our_program(std::uint32_t token) {
  if (token == flagseal::filter_arch) return flagseal::seccomp_program(pid);
  const auto n = [token](const char* name) { return number_of(token, name); };
  const FilterCalls calls{n("write"),        n("writev"),       n(mmap_name(token)), n("munmap"),
                          n("mremap"),       n("brk"),          n("madvise"),        n("futex"),
                          n("rt_sigprocmask"), n("rt_sigaction"), n("getpid"),       n("gettid"),
                          n("tgkill"),       n("exit_group"),   n("exit")};
  return flagseal::seccomp_program(*filter_arch_of(token), calls, pid);
}

// The same list of calls as the product's, written for libseccomp, with the same actions: a call of
// another architecture kills the process, any call not listed traps.
std::vector<sock_filter> libseccomp_program(std::uint32_t token) {
  // The actions of its level 3 (a kernel of Linux 4.14 on), whatever the kernel or emulator here
  // offers: the program is only generated, never loaded.
  EXPECT_EQ(seccomp_api_set(3), 0);
  const scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_TRAP);
  EXPECT_NE(ctx, nullptr);
  EXPECT_EQ(seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS), 0);
  // The native architecture out first: libseccomp holds no two byte orders in one filter.
  if (token != seccomp_arch_native()) {
    EXPECT_EQ(seccomp_arch_remove(ctx, SCMP_ARCH_NATIVE), 0);
    EXPECT_EQ(seccomp_arch_add(ctx, token), 0);
  }
  // The calls by name, each turned into the architecture's number by libseccomp.
  const auto add = [ctx](std::uint32_t action, const char* name, std::initializer_list<scmp_arg_cmp> args = {}) {
    EXPECT_EQ(seccomp_rule_add_array(ctx, action, seccomp_syscall_resolve_name(name),
                                     static_cast<unsigned>(args.size()), args.size() == 0 ? nullptr : std::data(args)),
              0)
        << "call " << name;
  };
  const auto allow = [&add](const char* name, std::initializer_list<scmp_arg_cmp> args = {}) {
    add(SCMP_ACT_ALLOW, name, args);
  };
  for (const scmp_datum_t fd : {1, 2}) {
    allow("write", {equal(0, fd)});
    allow("writev", {equal(0, fd)});
  }
  // s390x's mmap takes its arguments in memory: answered with ENOMEM, whatever they are.
  if (token == SCMP_ARCH_S390X) {
    add(SCMP_ACT_ERRNO(ENOMEM), "mmap");
  } else {
    allow(mmap_name(token), {clear(2, PROT_EXEC)});
  }
  for (const char* call :
       {"munmap", "mremap", "brk", "madvise", "rt_sigprocmask", "getpid", "gettid", "exit_group", "exit"}) {
    allow(call);
  }
  for (const scmp_datum_t op : {FUTEX_WAKE, FUTEX_WAKE | FUTEX_PRIVATE_FLAG}) {
    allow("futex", {equal(1, op)});
  }
  allow("rt_sigaction", {equal(0, SIGABRT)});
  allow("tgkill", {equal(0, pid), equal(2, SIGABRT)});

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
  // Written as the architecture's kernel reads it, in its byte order.
  if (((token & __AUDIT_ARCH_LE) != 0) != (std::endian::native == std::endian::little)) {
    for (sock_filter& insn : program) {
      insn.code = std::byteswap(insn.code);
      insn.k = std::byteswap(insn.k);
    }
  }
  return program;
}

// Every call number of each architecture and well past it, x32's, arm's own (from 0x0f0000), and the
// edges of the range.
std::vector<std::uint32_t> call_numbers() {
  std::vector<std::uint32_t> numbers;
  for (std::uint32_t n = 0; n < 1100; ++n) {
    numbers.push_back(n);
    numbers.push_back(n | 0x40000000U);
  }
  for (std::uint32_t n = 0x0f0000; n < 0x0f0010; ++n) numbers.push_back(n);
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

// The call alone; on the filter's own architecture `own`, also two of the first three arguments at a
// time, every pair of values, the rest zero, and then all six the same.
std::vector<seccomp_data> cases_of(std::uint32_t own, std::uint32_t arch, std::uint32_t nr) {
  std::vector<seccomp_data> cases{call(arch, nr)};
  if (arch != own) return cases;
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

class SeccompFilter : public testing::TestWithParam<Architecture> {};

TEST_P(SeccompFilter, AllowsExactlyWhatLibseccompsFilterAllows) {
  const std::uint32_t own = GetParam().token;
  ASSERT_NE(filter_arch_of(own), nullptr) << "the filter is not written for " << GetParam().name;
  const FilterProgram ours = our_program(own);
  const std::vector<sock_filter> theirs = libseccomp_program(own);
  ASSERT_FALSE(theirs.empty());
  std::size_t compared = 0;
  std::vector<std::uint32_t> arches{0};
  for (const Architecture& other : architectures) arches.push_back(other.token);
  for (const std::uint32_t arch : arches) {
    for (const std::uint32_t nr : call_numbers()) {
      for (const seccomp_data& data : cases_of(own, arch, nr)) {
        const std::optional<std::uint32_t> want = simulate(theirs, data, own);
        ASSERT_TRUE(want.has_value()) << "libseccomp's program fails on call " << data.nr;
        ASSERT_EQ(simulate(ours.view(), data, own), want)
            << "arch " << std::hex << data.arch << std::dec << ", call " << data.nr << ", arguments " << data.args[0]
            << ", " << data.args[1] << ", " << data.args[2] << ", " << data.args[5];
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 1'000'000U);
}

// On each architecture, by its own numbers, what sets it apart: its audit value, the halves of an
// argument in its byte order, and its mmap.
TEST_P(SeccompFilter, GivesTheArchitecturesVerdicts) {
  const std::uint32_t own = GetParam().token;
  ASSERT_NE(filter_arch_of(own), nullptr);
  const FilterProgram program = our_program(own);
  const auto verdict = [&](const char* name, std::array<std::uint64_t, 3> args, std::uint32_t arch = 0) {
    seccomp_data data = call(arch == 0 ? own : arch, number_of(own, name));
    std::ranges::copy(args, data.args);
    return simulate(program.view(), data, own);
  };
  const bool wide = (own & __AUDIT_ARCH_64BIT) != 0;
  const std::uint32_t mmap_refused = own == SCMP_ARCH_S390X ? SECCOMP_RET_ERRNO | ENOMEM : SECCOMP_RET_TRAP;
  const std::uint32_t mmap_allowed = own == SCMP_ARCH_S390X ? SECCOMP_RET_ERRNO | ENOMEM : SECCOMP_RET_ALLOW;
  EXPECT_EQ(verdict("write", {1, 0, 0}), SECCOMP_RET_ALLOW);
  EXPECT_EQ(verdict("write", {2, 0, 0}), SECCOMP_RET_ALLOW);
  EXPECT_EQ(verdict("write", {3, 0, 0}), SECCOMP_RET_TRAP);
  // A 32-bit kernel reads the low half alone.
  EXPECT_EQ(verdict("write", {(std::uint64_t{1} << 32) | 1, 0, 0}), wide ? SECCOMP_RET_TRAP : SECCOMP_RET_ALLOW);
  EXPECT_EQ(verdict("write", {std::uint64_t{1} << 32, 0, 0}), SECCOMP_RET_TRAP);
  EXPECT_EQ(verdict("tgkill", {pid, pid, SIGABRT}), SECCOMP_RET_ALLOW);
  EXPECT_EQ(verdict("tgkill", {pid, pid, SIGSYS}), SECCOMP_RET_TRAP);
  EXPECT_EQ(verdict(mmap_name(own), {0, 4096, PROT_READ | PROT_WRITE}), mmap_allowed);
  EXPECT_EQ(verdict(mmap_name(own), {0, 4096, PROT_READ | PROT_EXEC}), mmap_refused);
  EXPECT_EQ(verdict("exit_group", {0, 0, 0}), SECCOMP_RET_ALLOW);
  EXPECT_EQ(verdict("openat", {0, 0, 0}), SECCOMP_RET_TRAP);
  const std::uint32_t other = own == SCMP_ARCH_X86_64 ? SCMP_ARCH_X86 : SCMP_ARCH_X86_64;
  EXPECT_EQ(verdict("write", {1, 0, 0}, other), SECCOMP_RET_KILL_PROCESS);
}

// Each architecture the filter is written for is one that the comparison runs on.
TEST(SeccompFilterArchitectures, AreTheComparedOnes) {
  for (const FilterArch& arch : flagseal::filter_archs) {
    EXPECT_TRUE(std::ranges::any_of(architectures, [&arch](const Architecture& a) { return a.token == arch.audit; }))
        << std::hex << arch.audit;
  }
  EXPECT_EQ(std::size(flagseal::filter_archs), std::size(architectures));
}

INSTANTIATE_TEST_SUITE_P(Architectures, SeccompFilter, testing::ValuesIn(architectures),
                         [](const testing::TestParamInfo<Architecture>& info) { return std::string(info.param.name); });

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
  EXPECT_EQ(simulate(flagseal::seccomp_program(pid).view(), data, here), v.action);
}

const Verdict verdicts[] = {
    {"WriteToStandardOutput", here, SYS_write, {1, 0, 0}, SECCOMP_RET_ALLOW},
    {"WriteToStandardError", here, SYS_write, {2, 0, 0}, SECCOMP_RET_ALLOW},
    {"WriteToAnotherDescriptor", here, SYS_write, {3, 0, 0}, SECCOMP_RET_TRAP},
    {"WriteWithHighBitsSet", here, SYS_write, {(std::uint64_t{1} << 32) | 1, 0, 0}, SECCOMP_RET_TRAP},
    {"ExecutableMemory", here, flagseal::native_filter_calls.mmap, {0, 4096, PROT_READ | PROT_EXEC},
     flagseal::native_filter_arch.mmap_in_memory ? SECCOMP_RET_ERRNO | ENOMEM : SECCOMP_RET_TRAP},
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
