// The XSI form of strerror_r, which fills the caller's buffer and returns a status: glibc's
// __xpg_strerror_r. g++ defines _GNU_SOURCE, under which <string.h> declares only the GNU strerror_r
// (returning char*).
#pragma once

#include <cstddef>

// NOLINTNEXTLINE(bugprone-reserved-identifier): glibc's name, declared here on purpose.
extern "C" int __xpg_strerror_r(int errnum, char* buf, std::size_t buflen) noexcept;
