// Runs a program as a child process with chosen standard descriptors, ignored signals and system calls
// refused by a seccomp filter; collects its end and what it wrote. For tests that watch a whole process.
#pragma once

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace flagseal::test_support {

// What the child finds as descriptor 0, 1 or 2.
struct Stream {
  enum class Kind { Memory, Closed, Existing } kind = Kind::Memory;
  std::string content;  // Memory: what the child can read; output is collected from the same file
  int fd = -1;          // Existing

  static Stream text(std::string content) { return {Kind::Memory, std::move(content), -1}; }
  static Stream closed() { return {Kind::Closed, {}, -1}; }
  static Stream existing(int fd) { return {Kind::Existing, {}, fd}; }
};

// A system call the child's kernel refuses with an error, where each (argument & mask) == value.
struct Refusal {
  struct Match {
    int argument;
    std::uint32_t mask, value;
  };
  int call;
  std::vector<Match> when;
  int error;
};

struct Launch {
  Stream in = Stream::text("");
  Stream out = Stream::text("");
  Stream err = Stream::text("");
  std::vector<int> ignored;      // signals the parent leaves ignored across exec
  std::vector<Refusal> refused;  // failures forced through a seccomp filter
};

namespace detail {

// The kernel's name for the architecture the tests are built for, whose system call numbers the
// refusals use.
#if defined(__x86_64__)
inline constexpr std::uint32_t audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
inline constexpr std::uint32_t audit_arch = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
inline constexpr std::uint32_t audit_arch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
inline constexpr std::uint32_t audit_arch = AUDIT_ARCH_ARM;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
inline constexpr std::uint32_t audit_arch = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
inline constexpr std::uint32_t audit_arch = AUDIT_ARCH_S390X;
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::uint32_t audit_arch = AUDIT_ARCH_RISCV64;
#else
#error "no seccomp architecture known for this target"
#endif

// One block per refusal; a mismatch jumps to the next block, and whatever falls through is allowed.
inline std::vector<sock_filter> refusal_filter(const std::vector<Refusal>& refusals) {
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  for (const Refusal& r : refusals) {
    std::vector<sock_filter> block = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(r.call), 0, 0),
    };
    for (const Refusal::Match& m : r.when) {
      // The low half of the 64-bit argument: its second word on a big-endian machine.
      const std::size_t second_word = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__ ? 4 : 0;
      const auto low =
          static_cast<std::uint32_t>(offsetof(seccomp_data, args) + std::size_t{8} * m.argument + second_word);
      block.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, low));
      block.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, m.mask));
      block.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, m.value, 0, 0));
    }
    block.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(r.error)));
    for (std::size_t i = 0; i < block.size(); ++i) {
      if (block[i].code == (BPF_JMP | BPF_JEQ | BPF_K)) block[i].jf = static_cast<std::uint8_t>(block.size() - i - 1);
    }
    program.insert(program.end(), block.begin(), block.end());
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  return program;
}

inline std::string describe_end(int status) {
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return std::string("signal ") + sigabbrev_np(WTERMSIG(status));
  return "status " + std::to_string(status);
}

inline std::string read_all(int fd) {
  std::string text;
  lseek(fd, 0, SEEK_SET);
  char chunk[4096];
  for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  return text;
}

}  // namespace detail

struct Outcome {
  std::string end;  // "exit N" or "signal NAME"
  std::string out;  // what the child wrote to a Memory stream
  std::string err;
};

// Runs argv with an empty environment, so that no backtrace selector leaks in from outside. The child ends
// with status 126 when the seccomp filter cannot be installed, 127 when argv[0] cannot be run.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): fork and exec plumbing, read best in one piece
inline Outcome run_child(const std::vector<std::string>& argv, const Launch& launch) {
  const Stream* streams[] = {&launch.in, &launch.out, &launch.err};
  int files[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (streams[i]->kind == Stream::Kind::Memory) {
      files[i] = memfd_create("stream", MFD_CLOEXEC);
      if (files[i] == -1) throw std::runtime_error("memfd_create failed");
      if (files[i] < 3) {  // this process itself lacks a standard descriptor: keep clear of them
        const int moved = fcntl(files[i], F_DUPFD_CLOEXEC, 3);
        close(files[i]);
        files[i] = moved;
      }
      const std::string& content = streams[i]->content;
      if (!content.empty() && write(files[i], content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        throw std::runtime_error("could not prepare descriptor " + std::to_string(i));
      }
      lseek(files[i], 0, SEEK_SET);
    } else if (streams[i]->kind == Stream::Kind::Existing) {
      files[i] = streams[i]->fd;
    }
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  char* no_environment[] = {nullptr};
  std::vector<sock_filter> filter = detail::refusal_filter(launch.refused);
  const sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};

  const pid_t pid = fork();
  if (pid == 0) {
    for (int i = 0; i < 3; ++i) {
      if (files[i] != -1) dup2(files[i], i);
    }
    for (int i = 0; i < 3; ++i) {
      if (files[i] == -1) close(i);
    }
    close_range(3, ~0U, 0);  // whatever this test process inherited is not the child's
    signal(SIGPIPE, SIG_DFL);
    // With an unlimited stack the kernel's gap below it, not the limit, would stop an overflow.
    rlimit stack{};
    getrlimit(RLIMIT_STACK, &stack);
    stack.rlim_cur = std::min<rlim_t>(8 << 20, stack.rlim_max);
    setrlimit(RLIMIT_STACK, &stack);
    for (int sig : launch.ignored) signal(sig, SIG_IGN);
    if (!launch.refused.empty() && (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
                                    syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)) {
      _exit(126);
    }
    execve(args[0], args.data(), no_environment);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome outcome{detail::describe_end(status), {}, {}};
  if (launch.out.kind == Stream::Kind::Memory) outcome.out = detail::read_all(files[1]);
  if (launch.err.kind == Stream::Kind::Memory) outcome.err = detail::read_all(files[2]);
  for (int i = 0; i < 3; ++i) {
    if (streams[i]->kind == Stream::Kind::Memory) close(files[i]);
  }
  return outcome;
}

}  // namespace flagseal::test_support
