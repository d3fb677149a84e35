// flagunseal's confinement, then one thing that a fault in the parser might try, named by the argument:
//   open, execve, connect, socket, write3 (to a descriptor other than 1 and 2), mmap_exec, mprotect_exec,
//   kill_parent, abstract_connect (to an abstract socket made before), tgkill_other_signal,
//   tgkill_other_process (SIGABRT to a child made before), replace_handler (of SIGSYS), blocked_open (an
//   open with SIGSYS blocked): each outside what the confined run may do;
//   abort, abort_ignored (with SIGABRT ignored from the start), out_of_memory, write: what it may, and
//   what glibc needs for them.
// Prints "confined" to standard output once confined, then the call's result as "OK" or its error name.
//
// Or, as `confined_probe outside CALL=ERRNO[,CALL=ERRNO]... PROGRAM [ARG]...`: loads a filter of its own
// that answers each CALL (seccomp, landlock_create_ruleset or lsm_list_modules) with the error ERRNO (a
// number), as a container's or a service manager's might, and runs PROGRAM under it.
// Or, as `confined_probe full PROGRAM [ARG]...`: stacks filters that allow everything until the kernel's
// limit on their instructions leaves room for no more, and runs PROGRAM under them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "confinement.hpp"
#include "seccomp_filter.hpp"

namespace {

void say(std::string_view text) {
  if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) std::_Exit(5);
}

// Where the blocks go, so that the compiler cannot drop an allocation it sees unused.
void* volatile kept;

int result(long rc) {
  if (rc < 0) {
    say(strerrorname_np(errno));
    say("\n");
    return 1;
  }
  say("OK\n");
  return 0;
}

// The calls an outer filter answers, by name.
std::optional<long> call_named(std::string_view name) {
  if (name == "seccomp") return SYS_seccomp;
  if (name == "landlock_create_ruleset") return SYS_landlock_create_ruleset;
  // Linux 6.8's, the same on every architecture; C library headers before it have none.
  if (name == "lsm_list_modules") return 461;
  return std::nullopt;
}

int load_outer_filter(std::vector<sock_filter> program) {
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    return -1;
  }
  return 0;
}

// The outer filter: each call of `answers` (CALL=ERRNO, separated by commas) answered with its error,
// everything else allowed.
int run_outside(std::string_view answers, char** argv) {
  std::vector<sock_filter> program{
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, flagseal::filter_arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  while (!answers.empty()) {
    const std::string_view answer = answers.substr(0, answers.find(','));
    answers.remove_prefix(std::min(answers.size(), answer.size() + 1));
    const std::size_t equals = answer.find('=');
    const std::optional<long> call = call_named(answer.substr(0, equals));
    if (equals == std::string_view::npos || !call) return 2;
    const auto error = static_cast<unsigned>(std::atoi(std::string(answer.substr(equals + 1)).c_str()));
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(*call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (error & SECCOMP_RET_DATA)));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  if (load_outer_filter(std::move(program)) != 0) return result(-1) + 2;
  ::execv(argv[0], argv);
  return result(-1) + 2;
}

// Filters of every length from the largest down, each allowing everything, each length stacked until the
// kernel refuses one more (ENOMEM): then not even a filter of one instruction has room.
int run_full(char** argv) {
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return result(-1) + 2;
  std::vector<sock_filter> allow(BPF_MAXINSNS, BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  for (std::size_t length = allow.size(); length != 0; length /= 2) {
    const sock_fprog filter{static_cast<unsigned short>(length), allow.data()};
    while (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0) {
    }
    if (errno != ENOMEM) return result(-1) + 2;
  }
  ::execv(argv[0], argv);
  return result(-1) + 2;
}

// A child that takes SIGABRT and does nothing, gone soon after the probe. It holds none of the probe's
// output, and watches for its end itself: a parent-death signal from a Landlock domain that scopes signals
// does not reach it.
pid_t bystander() {
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child != 0) return child;
  ::signal(SIGABRT, SIG_IGN);
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::close(fd);
  for (int waited = 0; waited < 1000 && ::getppid() == parent; ++waited) ::usleep(10'000);
  std::_Exit(0);
}

// An abstract socket listening, made before the confinement as the run's parent might have made it.
sockaddr_un abstract_listener() {
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string name = "flagseal-probe-" + std::to_string(::getpid());
  std::memcpy(at.sun_path + 1, name.data(), name.size());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 1) != 0) {
    std::_Exit(6);
  }
  return at;
}

// What the probe made before its confinement, as the run might have inherited or learnt it.
struct Before {
  int sock;  // an inherited descriptor
  pid_t parent;
  pid_t child;
  sockaddr_un abstract;
};

// A call outside what the confined run may do, named by `what`; nothing for another name.
std::optional<int> try_outside(std::string_view what, const Before& before) {
  if (what == "open") return result(::open("/etc/hostname", O_RDONLY | O_CLOEXEC));
  if (what == "execve") {
    char* const args[] = {const_cast<char*>("/bin/true"), nullptr};
    return result(::execve("/bin/true", args, environ));
  }
  if (what == "connect") {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return result(::connect(before.sock, reinterpret_cast<const sockaddr*>(&to), sizeof to));
  }
  if (what == "socket") return result(::socket(AF_INET, SOCK_STREAM, 0));
  if (what == "write3") return result(::write(3, "x", 1));
  if (what == "mmap_exec") {
    return result(::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED ? -1
                                                                                                                 : 0);
  }
  if (what == "mprotect_exec") {
    void* page = ::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return result(::mprotect(page, 4096, PROT_READ | PROT_EXEC));
  }
  if (what == "kill_parent") return result(::kill(before.parent, 0));
  if (what == "abstract_connect") {
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return result(::connect(client, reinterpret_cast<const sockaddr*>(&before.abstract), sizeof before.abstract));
  }
  if (what == "tgkill_other_signal") return result(::syscall(SYS_tgkill, ::getpid(), ::gettid(), SIGUSR1));
  if (what == "tgkill_other_process") return result(::syscall(SYS_tgkill, before.child, before.child, SIGABRT));
  if (what == "replace_handler") {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    return result(::sigaction(SIGSYS, &action, nullptr));
  }
  if (what == "blocked_open") {
    sigset_t sigsys;
    sigemptyset(&sigsys);
    sigaddset(&sigsys, SIGSYS);
    if (::sigprocmask(SIG_BLOCK, &sigsys, nullptr) != 0) return 4;
    return result(::open("/etc/hostname", O_RDONLY | O_CLOEXEC));
  }
  return std::nullopt;
}

// More than the address space of a 64-bit process, or than the half of a 32-bit one that the allocator
// takes a request for. Read at run time: a 32-bit compiler refuses a constant size past half the address
// space as an error.
volatile std::size_t too_much =
    sizeof(std::size_t) == 8 ? static_cast<std::size_t>(std::uint64_t{1} << 60) : std::size_t{0xf0000000};

// What the confined run, and glibc for it, may do.
int try_inside(std::string_view what) {
  if (what.starts_with("abort")) std::abort();
  if (what == "out_of_memory") {
    // More than any machine has, then a lot, grown, shrunk and given back: the allocator's own calls.
    kept = std::malloc(too_much);
    if (kept != nullptr) return 4;
    void* block = std::malloc(std::size_t{64} << 20);
    for (const std::size_t size : {std::size_t{128} << 20, std::size_t{4096}}) {
      void* moved = std::realloc(block, size);
      if (moved == nullptr) return 4;
      block = moved;
    }
    kept = block;
    std::free(block);
    try {
      kept = new char[too_much];
    } catch (const std::bad_alloc&) {
      return result(0);
    }
    return 4;
  }
  if (what == "write") return result(::write(STDERR_FILENO, "", 0));
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string_view(argv[1]) == "outside") return run_outside(argv[2], argv + 3);
  if (argc >= 3 && std::string_view(argv[1]) == "full") return run_full(argv + 2);
  if (argc != 2) return 2;
  const std::string_view what = argv[1];
  const Before before{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), ::getppid(),
                      what == "tgkill_other_process" ? bystander() : 0,
                      what == "abstract_connect" ? abstract_listener() : sockaddr_un{}};
  // As flagunseal holds its input: glibc's allocator sets itself up at its first call, which takes random
  // bytes (getrandom), and libc++, unlike libstdc++, allocates nothing at start.
  kept = std::malloc(4096);
  // As a parent that ignores SIGABRT leaves it to the program it runs.
  if (what == "abort_ignored") ::signal(SIGABRT, SIG_IGN);
  if (const auto confined = flagseal::confine(); !confined) {
    say(confined.error());
    say("\n");
    return 3;
  }
  say("confined\n");
  if (const std::optional<int> outside = try_outside(what, before)) return *outside;
  return try_inside(what);
}
