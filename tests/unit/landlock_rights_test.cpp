// The Landlock rights of each ABI: each right against the kernel's own header where the header has it,
// and each ABI's masks as the kernel's documentation gives them, whatever header the build has.
#include "landlock_rights.hpp"

#include <gtest/gtest.h>
#include <linux/landlock.h>

#include <climits>
#include <cstdint>

#include "case_names.hpp"

namespace {

using flagseal::landlock_rights;
using flagseal::LandlockRights;
namespace landlock = flagseal::landlock;

// Each right the build's header defines; a right newer than the header is held by the masks below.
TEST(LandlockRights, EachRightIsTheHeadersWhereTheHeaderHasIt) {
  EXPECT_EQ(landlock::access_fs_execute, LANDLOCK_ACCESS_FS_EXECUTE);
  EXPECT_EQ(landlock::access_fs_write_file, LANDLOCK_ACCESS_FS_WRITE_FILE);
  EXPECT_EQ(landlock::access_fs_read_file, LANDLOCK_ACCESS_FS_READ_FILE);
  EXPECT_EQ(landlock::access_fs_read_dir, LANDLOCK_ACCESS_FS_READ_DIR);
  EXPECT_EQ(landlock::access_fs_remove_dir, LANDLOCK_ACCESS_FS_REMOVE_DIR);
  EXPECT_EQ(landlock::access_fs_remove_file, LANDLOCK_ACCESS_FS_REMOVE_FILE);
  EXPECT_EQ(landlock::access_fs_make_char, LANDLOCK_ACCESS_FS_MAKE_CHAR);
  EXPECT_EQ(landlock::access_fs_make_dir, LANDLOCK_ACCESS_FS_MAKE_DIR);
  EXPECT_EQ(landlock::access_fs_make_reg, LANDLOCK_ACCESS_FS_MAKE_REG);
  EXPECT_EQ(landlock::access_fs_make_sock, LANDLOCK_ACCESS_FS_MAKE_SOCK);
  EXPECT_EQ(landlock::access_fs_make_fifo, LANDLOCK_ACCESS_FS_MAKE_FIFO);
  EXPECT_EQ(landlock::access_fs_make_block, LANDLOCK_ACCESS_FS_MAKE_BLOCK);
  EXPECT_EQ(landlock::access_fs_make_sym, LANDLOCK_ACCESS_FS_MAKE_SYM);
#ifdef LANDLOCK_ACCESS_FS_REFER
  EXPECT_EQ(landlock::access_fs_refer, LANDLOCK_ACCESS_FS_REFER);
#endif
#ifdef LANDLOCK_ACCESS_FS_TRUNCATE
  EXPECT_EQ(landlock::access_fs_truncate, LANDLOCK_ACCESS_FS_TRUNCATE);
#endif
#ifdef LANDLOCK_ACCESS_NET_BIND_TCP
  EXPECT_EQ(landlock::access_net_bind_tcp, LANDLOCK_ACCESS_NET_BIND_TCP);
  EXPECT_EQ(landlock::access_net_connect_tcp, LANDLOCK_ACCESS_NET_CONNECT_TCP);
#endif
#ifdef LANDLOCK_ACCESS_FS_IOCTL_DEV
  EXPECT_EQ(landlock::access_fs_ioctl_dev, LANDLOCK_ACCESS_FS_IOCTL_DEV);
#endif
#ifdef LANDLOCK_SCOPE_SIGNAL
  EXPECT_EQ(landlock::scope_abstract_unix_socket, LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET);
  EXPECT_EQ(landlock::scope_signal, LANDLOCK_SCOPE_SIGNAL);
#endif
}

// Each ABI's handled rights, as masks (filesystem, network, scopes), with what the ABI brought: filesystem
// bits 0 to 12 from ABI 1, then bit 13, 14 and 15; the network's bits 0 and 1; the scopes' bits 0 and 1.
struct AbiCase {
  const char* name;
  long abi;
  LandlockRights rights;
};

constexpr AbiCase abi_cases[] = {
    {"Abi1", 1, {0x1fff, 0, 0}},      // the first 13 of the filesystem
    {"Abi2", 2, {0x3fff, 0, 0}},      // refer
    {"Abi3", 3, {0x7fff, 0, 0}},      // truncate
    {"Abi4", 4, {0x7fff, 0x3, 0}},    // TCP bind and connect
    {"Abi5", 5, {0xffff, 0x3, 0}},    // ioctl on devices
    {"Abi6", 6, {0xffff, 0x3, 0x3}},  // the scopes
    {"Abi7", 7, {0xffff, 0x3, 0x3}},  // logging, no right
};

class LandlockAbi : public testing::TestWithParam<AbiCase> {};

TEST_P(LandlockAbi, HandlesEveryRightOfItsVersion) {
  const LandlockRights got = landlock_rights(GetParam().abi);
  EXPECT_EQ(got.handled_access_fs, GetParam().rights.handled_access_fs);
  EXPECT_EQ(got.handled_access_net, GetParam().rights.handled_access_net);
  EXPECT_EQ(got.scoped, GetParam().rights.scoped);
}

INSTANTIATE_TEST_SUITE_P(Versions, LandlockAbi, testing::ValuesIn(abi_cases), flagseal::test_support::ByName{});

// A kernel newer than this program handles what the program knows of, ABI 7's rights.
TEST(LandlockRights, AnAbiBeyondTheKnownGetsTheLatestRights) {
  constexpr LandlockRights latest{0xffff, 0x3, 0x3};
  EXPECT_EQ(landlock_rights(8), latest);
  EXPECT_EQ(landlock_rights(12), latest);
  EXPECT_EQ(landlock_rights(LONG_MAX), latest);
}

TEST(LandlockRights, NoAbiGetsNoRights) {
  EXPECT_EQ(landlock_rights(0), LandlockRights{});
  EXPECT_EQ(landlock_rights(-1), LandlockRights{});
  EXPECT_EQ(landlock_rights(LONG_MIN), LandlockRights{});
}

}  // namespace
