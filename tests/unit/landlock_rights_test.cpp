// The Landlock rights of each ABI against the kernel's own header, for each ABI the header knows.
#include "landlock_rights.hpp"

#include <gtest/gtest.h>
#include <linux/landlock.h>

#include <cstdint>
#include <optional>

namespace {

using flagseal::landlock_rights;
using flagseal::LandlockRights;

// The newest ABI whose rights the header here defines, known by the first macro each ABI brought.
#if defined(LANDLOCK_RESTRICT_SELF_LOG_SAME_EXEC_OFF)
constexpr long header_abi = 7;  // ABI 7 adds the logging flags of landlock_restrict_self, and no right
#elif defined(LANDLOCK_SCOPE_SIGNAL)
constexpr long header_abi = 6;
#elif defined(LANDLOCK_ACCESS_FS_IOCTL_DEV)
constexpr long header_abi = 5;
#elif defined(LANDLOCK_ACCESS_NET_BIND_TCP)
constexpr long header_abi = 4;
#elif defined(LANDLOCK_ACCESS_FS_TRUNCATE)
constexpr long header_abi = 3;
#elif defined(LANDLOCK_ACCESS_FS_REFER)
constexpr long header_abi = 2;
#else
constexpr long header_abi = 1;
#endif

// Each ABI's rights as the header defines them, or nothing where the header is older than that ABI.
std::optional<LandlockRights> header_rights(long abi) {
  if (abi < 1 || abi > header_abi) return std::nullopt;
  LandlockRights rights;
  rights.handled_access_fs = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                             LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_REMOVE_DIR |
                             LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR |
                             LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK |
                             LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;
#ifdef LANDLOCK_ACCESS_FS_REFER
  if (abi >= 2) rights.handled_access_fs |= LANDLOCK_ACCESS_FS_REFER;
#endif
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
  if (abi >= 3) rights.handled_access_fs |= LANDLOCK_ACCESS_FS_TRUNCATE;
#endif
#ifdef LANDLOCK_ACCESS_NET_BIND_TCP
  if (abi >= 4) rights.handled_access_net = LANDLOCK_ACCESS_NET_BIND_TCP | LANDLOCK_ACCESS_NET_CONNECT_TCP;
#endif
#ifdef LANDLOCK_ACCESS_FS_IOCTL_DEV
  if (abi >= 5) rights.handled_access_fs |= LANDLOCK_ACCESS_FS_IOCTL_DEV;
#endif
#ifdef LANDLOCK_SCOPE_SIGNAL
  if (abi >= 6) rights.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
#endif
  return rights;
}

class LandlockAbi : public testing::TestWithParam<long> {};

TEST_P(LandlockAbi, HandlesEveryRightTheHeaderDefines) {
  const std::optional<LandlockRights> want = header_rights(GetParam());
  if (!want) GTEST_SKIP() << "<linux/landlock.h> here predates ABI " << GetParam();
  const LandlockRights got = landlock_rights(GetParam());
  EXPECT_EQ(got.handled_access_fs, want->handled_access_fs);
  EXPECT_EQ(got.handled_access_net, want->handled_access_net);
  EXPECT_EQ(got.scoped, want->scoped);
}

INSTANTIATE_TEST_SUITE_P(Versions, LandlockAbi, testing::Range(1L, 8L),
                         [](const testing::TestParamInfo<long>& info) { return "Abi" + std::to_string(info.param); });

TEST(LandlockRights, AnAbiBeyondTheKnownGetsTheLatestRights) {
  EXPECT_EQ(landlock_rights(12), landlock_rights(7));
  EXPECT_EQ(landlock_rights(0), LandlockRights{});
}

}  // namespace
