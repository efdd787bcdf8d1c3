// The operator's sharing file and the router redundancy MACs.
#include "bindings/sharing.h"

#include <gtest/gtest.h>

#include "frames.h"
#include "in_process.h"
#include "watcher_state.h"

namespace {

class SharingTest : public WatcherTest {};

TEST_F(SharingTest, GroupsOfTheFileShareAndNothingElse) {
    // Written on Windows: CR LF; one group of three in another notation.
    ASSERT_TRUE(write_file(path_of(SHARING_FILE),
                           "# bonding, balance-alb\r\n"
                           "00:11:22:33:44:01 00:11:22:33:44:02\r\n"
                           "\r\n"
                           "aa-bb-cc-dd-ee-01, AA:BB:CC:DD:EE:02,aa:bb:cc:dd:ee:03  # NLB\r\n"
                           "00:11:22:33:44:09\r\n"
                           "00:11:22:33:44:01 not-a-mac\r\n"
                           "00:11:22:33:44:01 00:11:22:33:44:0\r\n"
                           "00:11:22:33:44:03 00:11:22:33:44:04"));
    Captured c = capture_output([] { return sharing_load(SHARING_FILE); });
    EXPECT_EQ(c.result, 7);
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err,
              "mac_share.txt line 5 is not a group of MACs that may share an address: left out\n"
              "mac_share.txt line 6 is not a group of MACs that may share an address: left out\n"
              "mac_share.txt line 7 is not a group of MACs that may share an address: left out\n");

    const struct {
        uint64_t a, b;
        bool share;
    } cases[] = {
        {0x001122334401, 0x001122334402, true},  {0x001122334402, 0x001122334401, true},
        {0xAABBCCDDEE01, 0xAABBCCDDEE03, true},  {0xAABBCCDDEE02, 0xAABBCCDDEE01, true},
        {0x001122334403, 0x001122334404, true},  {0x001122334401, 0xAABBCCDDEE01, false},
        {0x001122334401, 0x001122334409, false}, {0x001122334402, 0x001122334403, false},
    };
    for (const auto& s : cases) {
        SCOPED_TRACE(mac_text(s.a) + " " + mac_text(s.b));
        EXPECT_EQ(macs_named_to_share(mac_of(s.a).data(), mac_of(s.b).data()), s.share);
    }
}

TEST_F(SharingTest, NoFileNamesNoPair) {
    EXPECT_EQ(sharing_load(SHARING_FILE), 0);
    EXPECT_FALSE(macs_named_to_share(mac_of(0x001122334401).data(), mac_of(0x001122334402).data()));
}

TEST(RouterRedundancy, VirtualMacsAreKnownByTheirBlocks) {
    const struct {
        uint64_t mac;
        bool is_virtual;
    } cases[] = {
        {0x00005E000101, true},  {0x00005E0001FF, true},  {0x00005E000201, true},
        {0x00000C07AC0A, true},  {0x00000C9FF123, true},  {0x00005E000301, false},
        {0x00005E010101, false}, {0x00000C07AB0A, false}, {0x00000C9FE123, false},
        {0x02005E000101, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(mac_text(c.mac));
        EXPECT_EQ(mac_is_virtual_router(mac_of(c.mac).data()), c.is_virtual);
    }
}

}  // namespace
