// The Landlock rights flagunseal handles, for each ABI version the kernel may report.
#pragma once

#include <cstdint>

namespace flagseal {

// A ruleset's handled rights, as the kernel's struct landlock_ruleset_attr orders them: the filesystem's,
// the network's (ABI 4 on) and the scopes (ABI 6 on). The kernel reads as much of it as the size given,
// and takes fields it does not know when they are zero.
struct LandlockRights {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;

  friend constexpr bool operator==(const LandlockRights&, const LandlockRights&) = default;
};

// Every right of ABI `abi`: ABI 1 has 13 filesystem rights, 2 adds refer, 3 truncate, 4 TCP bind and
// connect, 5 ioctl on devices, 6 the scopes of abstract sockets and signals; 7 adds logging, no right.
// A later ABI gets ABI 7's rights, all that this program knows of; below ABI 1 there is none.
constexpr LandlockRights landlock_rights(long abi) noexcept {
  LandlockRights rights;
  if (abi < 1) return rights;
  rights.handled_access_fs = (std::uint64_t{1} << 13) - 1;
  if (abi >= 2) rights.handled_access_fs |= std::uint64_t{1} << 13;
  if (abi >= 3) rights.handled_access_fs |= std::uint64_t{1} << 14;
  if (abi >= 4) rights.handled_access_net = 0x3;
  if (abi >= 5) rights.handled_access_fs |= std::uint64_t{1} << 15;
  if (abi >= 6) rights.scoped = 0x3;
  return rights;
}

}  // namespace flagseal
