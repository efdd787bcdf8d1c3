// The vendor registries as Debian's ieee-data lays them out, written small
// by the test: the longest assignment that holds an address names its maker.
#include "inventory/vendor.h"

#include <gtest/gtest.h>

#include <string>

#include "process.h"

namespace {

// Before each test, writes four small registry files into a scratch folder and loads them, so
// every case sees the same assignments.
class VendorTest : public testing::Test {
  protected:
    void SetUp() override {
        const std::string head = "Registry,Assignment,Organization Name,Organization Address\n";
        ASSERT_TRUE(write_file(dir_.file("oui.csv"),
                               head + "MA-L,001122,Maker L,1 Road Town\n"
                                      "MA-L,00D0EF,\"Quote, Comma & Co \",\"2 Road, Town\"\n"
                                      "MA-L,525400,Not a maker of VMs,\n"
                                      "MA-L,XYZ123,Broken row,\n"));
        ASSERT_TRUE(write_file(dir_.file("mam.csv"), head + "MA-M,0011223,Maker M,\n"));
        ASSERT_TRUE(
            write_file(dir_.file("oui36.csv"), head + "MA-S,001122334,Maker S,3 Road Town\n"));
        ASSERT_TRUE(write_file(dir_.file("iab.csv"), head + "IAB,0050C27D5,IAB Maker,\n"));
        // Seven rows are written but six are expected: the row whose assignment XYZ123 is not hex
        // is dropped, while the 52:54:00 row still counts.
        ASSERT_EQ(load_vendors(dir_.path().c_str()), 6);
    }
    TempDir dir_;
};

// Ranges traced: 36-bit 001122334 covers 00:11:22:33:40:00 to 33:4F:FF; 33:50:00 falls to 28-bit
// 0011223 (22:30:00 to 3F:FF:FF); 22:40:00 falls to 24-bit 001122. IAB 0050C27D5 ends at 7D:5F:FF,
// and no MA-L holds 00:50:C2, so 7D:60:00 has none.
TEST_F(VendorTest, TheLongestAssignmentNamesTheMaker) {
    const struct {
        uint8_t mac[6];
        const char* maker;  // nullptr: none
        bool randomised;
    } cases[] = {
        {{0x00, 0x11, 0x22, 0x33, 0x4F, 0xFF}, "Maker S", false},  // 36 bits
        {{0x00, 0x11, 0x22, 0x33, 0x50, 0x00}, "Maker M", false},  // 28 bits, past the MA-S
        {{0x00, 0x11, 0x22, 0x3F, 0xFF, 0xFF}, "Maker M", false},
        {{0x00, 0x11, 0x22, 0x40, 0x00, 0x00}, "Maker L", false},  // 24 bits
        {{0x00, 0xD0, 0xEF, 0x01, 0x02, 0x03}, "Quote, Comma & Co", false},
        {{0x00, 0x50, 0xC2, 0x7D, 0x5A, 0xBC}, "IAB Maker", false},
        {{0x00, 0x50, 0xC2, 0x7D, 0x60, 0x00}, nullptr, false},
        {{0x00, 0x11, 0x23, 0x00, 0x00, 0x00}, nullptr, false},
        // A virtual machine's 52:54:00 and a phone's random address are
        // locally administered: no maker, whatever a registry says.
        {{0x52, 0x54, 0x00, 0x12, 0x34, 0x56}, nullptr, true},
        {{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, nullptr, true},
        {{0xDA, 0xA1, 0x19, 0x00, 0x00, 0x01}, nullptr, true},
    };
    for (const auto& c : cases) {
        // Eighteen bytes: six hex pairs and five colons, plus the terminating NUL.
        char text[18];
        snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", c.mac[0], c.mac[1], c.mac[2],
                 c.mac[3], c.mac[4], c.mac[5]);
        SCOPED_TRACE(text);
        const char* maker = vendor_of(c.mac);
        if (c.maker == nullptr) {
            EXPECT_EQ(maker, nullptr) << maker;
        } else {
            // Asserted rather than expected, so EXPECT_STREQ is never handed a null pointer.
            ASSERT_NE(maker, nullptr);
            EXPECT_STREQ(maker, c.maker);
        }
        // The randomised flag is checked for every address, whether or not a registry names a
        // maker.
        EXPECT_EQ(mac_is_randomised(c.mac), c.randomised);
    }
}

TEST(VendorRegistries, MissingFolderGivesNoMakerAtAll) {
    EXPECT_EQ(load_vendors("/nonexistent/ieee-data"), 0);
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // In the fixture's files 00:11:22 belongs to Maker L, so a null here means the failed load
    // left no registry in use.
    EXPECT_EQ(vendor_of(mac), nullptr);
}

}  // namespace
