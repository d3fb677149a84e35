// The Landlock rights flagunseal handles, for each ABI version the kernel may report.
#pragma once

#include <cstdint>

namespace flagseal {

// Each right as the kernel's <linux/landlock.h> numbers it, by the ABI that brought it. The values are
// the kernel's interface and never change; they are held here because the build's header may be older
// than the kernel the program runs on, and lack the newer ones.
namespace landlock {
constexpr std::uint64_t bit(unsigned n) noexcept { return std::uint64_t{1} << n; }

// Filesystem rights: ABI 1 brought the first 13, then one each ABI 2, 3 and 5.
inline constexpr std::uint64_t access_fs_execute = bit(0), access_fs_write_file = bit(1), access_fs_read_file = bit(2),
                               access_fs_read_dir = bit(3), access_fs_remove_dir = bit(4),
                               access_fs_remove_file = bit(5), access_fs_make_char = bit(6),
                               access_fs_make_dir = bit(7), access_fs_make_reg = bit(8), access_fs_make_sock = bit(9),
                               access_fs_make_fifo = bit(10), access_fs_make_block = bit(11),
                               access_fs_make_sym = bit(12);
inline constexpr std::uint64_t access_fs_refer = bit(13), access_fs_truncate = bit(14), access_fs_ioctl_dev = bit(15);
// Network rights: ABI 4.
inline constexpr std::uint64_t access_net_bind_tcp = bit(0), access_net_connect_tcp = bit(1);
// Scopes: ABI 6.
inline constexpr std::uint64_t scope_abstract_unix_socket = bit(0), scope_signal = bit(1);
}  // namespace landlock

// A ruleset's handled rights, as the kernel's struct landlock_ruleset_attr orders them: the filesystem's,
// the network's (ABI 4 on) and the scopes (ABI 6 on). The kernel reads as much of it as the size given,
// and takes fields it does not know when they are zero.
struct LandlockRights {
  std::uint64_t handled_access_fs = 0;
  std::uint64_t handled_access_net = 0;
  std::uint64_t scoped = 0;

  friend constexpr bool operator==(const LandlockRights&, const LandlockRights&) = default;
};

// Every right of ABI `abi`; ABI 7 adds logging, no right. A later ABI gets ABI 7's rights, all that this
// program knows of; below ABI 1 there is none.
constexpr LandlockRights landlock_rights(long abi) noexcept {
  using namespace landlock;
  LandlockRights rights;
  if (abi < 1) return rights;
  rights.handled_access_fs = access_fs_execute | access_fs_write_file | access_fs_read_file | access_fs_read_dir |
                             access_fs_remove_dir | access_fs_remove_file | access_fs_make_char | access_fs_make_dir |
                             access_fs_make_reg | access_fs_make_sock | access_fs_make_fifo | access_fs_make_block |
                             access_fs_make_sym;
  if (abi >= 2) rights.handled_access_fs |= access_fs_refer;
  if (abi >= 3) rights.handled_access_fs |= access_fs_truncate;
  if (abi >= 4) rights.handled_access_net = access_net_bind_tcp | access_net_connect_tcp;
  if (abi >= 5) rights.handled_access_fs |= access_fs_ioctl_dev;
  if (abi >= 6) rights.scoped = scope_abstract_unix_socket | scope_signal;
  return rights;
}

}  // namespace flagseal
