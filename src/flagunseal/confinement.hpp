// What flagunseal may still do once its input is read: write to standard output and standard error,
// manage its memory without making any of it executable, and end.
#pragma once

#include <expected>
#include <string>

namespace flagseal {

// Sets no_new_privs, then a Landlock domain that allows no filesystem access, no TCP bind or connect
// and no signals or abstract sockets outside itself, as much of it as the kernel offers, then installs
// the handler of SIGSYS and loads the program's fixed seccomp filter (seccomp_filter.hpp): a call
// outside it traps, and the handler writes one line that names the call and ends the run with status 1.
// Once the filter is loaded, the run's exit skips the finalizers, the loader's among them, whose debug
// output the filter would refuse. Nothing here allocates until a step has failed. What the kernel (or an
// emulator) does not offer is left out: Landlock answered with ENOSYS or EOPNOTSUPP where the kernel
// does not say that it runs Landlock, seccomp(2) answered with ENOSYS, or with EINVAL where the kernel
// takes no filters at all, while the run is under no filter already. Any other failure is the message
// that names the step, and the run is then as it was before, or confined further: never less. Memory
// running out (ENOMEM) is std::bad_alloc, as anywhere else, but for the filter's load, where ENOMEM is
// the kernel's limit on the instructions of a process's filters.
[[nodiscard]] std::expected<void, std::string> confine();

}  // namespace flagseal
