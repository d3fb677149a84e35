// The cost of loading flagunseal's seccomp filter, and what the kernel walks of it as it loads it.
// Usage: filter_load [ROUNDS]
// Each of ROUNDS children sets no_new_privs, then times the seccomp(2) call that loads the filter and
// nothing else; a filter of one instruction that allows all is timed in turn with it, as the kernel's
// cost of any load. Prints the medians and quartiles. The kernel, as it loads a filter, runs it over
// every call number of the architecture to find the calls it allows whatever their arguments, and stops
// a number's walk at the first load of an argument: the walk's length, summed over the numbers the
// target's headers name, is printed beside the times.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "seccomp_filter.hpp"

namespace {

struct CallName {
  long number;
  const char* name;
};
constexpr CallName call_names[] = {
#include "system_call_names.inc"
};

long long now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec;
}

// The instructions that the kernel's walk of call number `nr` runs: it follows loads of the
// architecture and the number, constant jumps and returns, and gives up at anything else.
int walked(std::span<const sock_filter> program, std::uint32_t nr) {
  std::uint32_t a = 0;
  int steps = 0;
  for (std::size_t pc = 0; pc < program.size(); ++pc) {
    const sock_filter& insn = program[pc];
    ++steps;
    if (insn.code == (BPF_LD | BPF_W | BPF_ABS)) {
      if (insn.k == offsetof(seccomp_data, nr)) {
        a = nr;
      } else if (insn.k == offsetof(seccomp_data, arch)) {
        a = flagseal::filter_arch;
      } else {
        return steps;
      }
    } else if (BPF_CLASS(insn.code) == BPF_RET) {
      return steps;
    } else if (BPF_CLASS(insn.code) == BPF_JMP) {
      bool taken = false;
      switch (BPF_OP(insn.code)) {
        case BPF_JEQ: taken = a == insn.k; break;
        case BPF_JGT: taken = a > insn.k; break;
        case BPF_JGE: taken = a >= insn.k; break;
        case BPF_JSET: taken = (a & insn.k) != 0; break;
        default: return steps;
      }
      pc += taken ? insn.jt : insn.jf;
    } else {
      return steps;
    }
  }
  return steps;
}

// The load's time in a child of its own, in nanoseconds; -1 where it failed. The loaded filter lets the
// child write only to descriptors 1 and 2: it leaves the time in memory it shares with the parent.
long long one_load(std::span<const sock_filter> program, long long* shared) {
  *shared = -1;
  const pid_t child = ::fork();
  if (child == 0) {
    const sock_fprog filter{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0) {
      const long long start = now_ns();
      if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0U, &filter) == 0) *shared = now_ns() - start;
    }
    ::_exit(0);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return *shared;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  auto built = flagseal::seccomp_program(static_cast<std::uint32_t>(::getpid()));
  const std::span<const sock_filter> program(built.data(), built.size());

  long numbers = 0;
  long total = 0;
  int longest = 0;
  for (const CallName& call : call_names) numbers = std::max(numbers, call.number + 1);
  for (long nr = 0; nr < numbers; ++nr) {
    const int steps = walked(program, static_cast<std::uint32_t>(nr));
    total += steps;
    longest = std::max(longest, steps);
  }

  void* shared = ::mmap(nullptr, sizeof(long long), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return 1;
  // The kernel's own cost of any load, for comparison: a filter of one instruction that allows all.
  const sock_filter allow_all[] = {{BPF_RET | BPF_K, 0, 0, SECCOMP_RET_ALLOW}};
  std::vector<long long> times[2];
  // In turn, so that the machine's drift falls on both.
  for (int i = 0; i < rounds + rounds / 10; ++i) {
    for (int k = 0; k < 2; ++k) {
      const long long took =
          one_load(k == 0 ? program : std::span<const sock_filter>(allow_all), static_cast<long long*>(shared));
      if (took < 0) {
        std::fprintf(stderr, "filter_load: the filter could not be loaded\n");
        return 1;
      }
      if (i >= rounds / 10) times[k].push_back(took);
    }
  }
  std::printf("filter of %zu instructions; the kernel's walk of call numbers 0 to %ld: %ld instructions, %d at most\n",
              program.size(), numbers - 1, total, longest);
  for (int k = 0; k < 2; ++k) {
    std::ranges::sort(times[k]);
    const auto at = [&t = times[k]](double q) {
      return static_cast<double>(t[static_cast<std::size_t>(q * static_cast<double>(t.size() - 1))]) / 1000;
    };
    std::printf("%s (%d loads): median %.1f us, quartiles %.1f / %.1f us\n",
                k == 0 ? "flagunseal's filter" : "a filter that allows all", rounds, at(0.5), at(0.25), at(0.75));
  }
  return 0;
}
