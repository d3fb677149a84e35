// The Landlock rights flagunseal handles, for each ABI version the kernel may report.
#pragma once

#include <cstdint>

namespace flagseal {

// Each right as the kernel's <linux/landlock.h> numbers it, by the ABI that brought it. The values are
// the kernel's interface and never change; they are held here because the build's header may be older
// than the kernel the program runs on, and lack the newer ones.
namespace landlock {
// Filesystem rights: ABI 1 brought the first 13.
inline constexpr std::uint64_t access_fs_execute = std::uint64_t{1} << 0;
inline constexpr std::uint64_t access_fs_write_file = std::uint64_t{1} << 1;
inline constexpr std::uint64_t access_fs_read_file = std::uint64_t{1} << 2;
inline constexpr std::uint64_t access_fs_read_dir = std::uint64_t{1} << 3;
inline constexpr std::uint64_t access_fs_remove_dir = std::uint64_t{1} << 4;
inline constexpr std::uint64_t access_fs_remove_file = std::uint64_t{1} << 5;
inline constexpr std::uint64_t access_fs_make_char = std::uint64_t{1} << 6;
inline constexpr std::uint64_t access_fs_make_dir = std::uint64_t{1} << 7;
inline constexpr std::uint64_t access_fs_make_reg = std::uint64_t{1} << 8;
inline constexpr std::uint64_t access_fs_make_sock = std::uint64_t{1} << 9;
inline constexpr std::uint64_t access_fs_make_fifo = std::uint64_t{1} << 10;
inline constexpr std::uint64_t access_fs_make_block = std::uint64_t{1} << 11;
inline constexpr std::uint64_t access_fs_make_sym = std::uint64_t{1} << 12;
inline constexpr std::uint64_t access_fs_refer = std::uint64_t{1} << 13;      // ABI 2
inline constexpr std::uint64_t access_fs_truncate = std::uint64_t{1} << 14;   // ABI 3
inline constexpr std::uint64_t access_fs_ioctl_dev = std::uint64_t{1} << 15;  // ABI 5
// Network rights: ABI 4.
inline constexpr std::uint64_t access_net_bind_tcp = std::uint64_t{1} << 0;
inline constexpr std::uint64_t access_net_connect_tcp = std::uint64_t{1} << 1;
// Scopes: ABI 6.
inline constexpr std::uint64_t scope_abstract_unix_socket = std::uint64_t{1} << 0;
inline constexpr std::uint64_t scope_signal = std::uint64_t{1} << 1;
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
