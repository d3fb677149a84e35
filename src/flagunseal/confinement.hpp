// What flagunseal may still do once its input is read: write to standard output and standard error,
// manage its memory without making any of it executable, and end.
#pragma once

#include <expected>
#include <string>

namespace flagseal {

// Sets no_new_privs, then a Landlock domain that allows no filesystem access, no TCP bind or connect
// and no signals or abstract sockets outside itself, as much of it as the kernel offers, then a seccomp
// filter that kills the process on any system call but those the rest of the run makes. What the
// kernel (or an emulator) does not offer is left out; any other failure is the message that names the
// step, and the run is then as it was before, or confined further: never less. Memory running out is
// std::bad_alloc, as anywhere else.
[[nodiscard]] std::expected<void, std::string> confine();

}  // namespace flagseal
