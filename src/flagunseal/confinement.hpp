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
// Nothing here allocates until a step has failed. What the kernel (or an emulator) does not offer is
// left out: Landlock answered with ENOSYS or EOPNOTSUPP, seccomp(2) with ENOSYS, or with EINVAL where the
// kernel takes no filters at all. Any other failure is the message that names the step, and the run is
// then as it was before, or confined further: never less. Memory running out (ENOMEM) is std::bad_alloc,
// as anywhere else.
[[nodiscard]] std::expected<void, std::string> confine();

}  // namespace flagseal
