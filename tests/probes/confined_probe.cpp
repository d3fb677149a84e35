// flagunseal's confinement, then one thing that a fault in the parser might try, named by the argument:
//   open, execve, connect, socket, write3 (to a descriptor other than 1 and 2), mmap_exec, mprotect_exec,
//   kill_parent: each outside what the confined run may do;
//   abort, abort_ignored (with SIGABRT ignored from the start), out_of_memory, write: what it may, and
//   what glibc needs for them.
// Prints "confined" to standard output once confined, then the call's result as "OK" or its error name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string_view>

#include "confinement.hpp"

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

// As a parent that ignores SIGABRT leaves it to the program it runs.
void ignore_sigabrt_for(std::string_view what) {
  if (what == "abort_ignored") ::signal(SIGABRT, SIG_IGN);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string_view what = argv[1];
  // Made before the confinement, as a descriptor the run might have inherited.
  const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ignore_sigabrt_for(what);
  if (const auto confined = flagseal::confine(); !confined) {
    say(confined.error());
    say("\n");
    return 3;
  }
  say("confined\n");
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
    return result(::connect(sock, reinterpret_cast<const sockaddr*>(&to), sizeof to));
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
  if (what == "kill_parent") return result(::kill(::getppid(), 0));
  if (what.starts_with("abort")) std::abort();
  if (what == "out_of_memory") {
    // More than any machine has, then a lot, grown, shrunk and given back: the allocator's own calls.
    kept = std::malloc(std::size_t{1} << 60);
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
      kept = new char[std::size_t{1} << 60];
    } catch (const std::bad_alloc&) {
      return result(0);
    }
    return 4;
  }
  if (what == "write") return result(::write(STDERR_FILENO, "", 0));
  return 2;
}
