// The rule that judges a change of holder, on injected times: the live
// window, the return window, probes, named pairs and the cap.
#include "bindings/bindings.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bindings/sharing.h"
#include "frames.h"
#include "in_process.h"

namespace {

address_key v4(uint32_t value) {
    address_key key{};
    key.bytes[10] = key.bytes[11] = 0xFF;
    for (int i = 0; i < 4; i++) key.bytes[12 + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    return key;
}

constexpr uint64_t A = 0x001122330001, B = 0x001122330002, C = 0x001122330003;

struct Step {
    long long at_ms;
    uint64_t mac;
    bool probe;
    binding_verdict expected;
    uint64_t other;  // the MAC it was taken from, for a verdict other than KEPT
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

TEST(Bindings, TheRuleJudgesEachChangeOfHolder) {
    // A and C are named to share, as the operator's file names a pair.
    TempDir dir;
    const std::string share = dir.file("mac_share.txt"), no_file = dir.file("none");
    ASSERT_TRUE(write_file(share, mac_text(A) + " " + mac_text(C) + "\n"));
    ASSERT_EQ(sharing_load(share.c_str()), 2);
    constexpr long long S = 1000;
    const Case cases[] = {
        {"the holder again", {{0, A, false, BINDING_KEPT, 0}, {S, A, false, BINDING_KEPT, 0}}},
        {"taken while the holder is live",
         {{0, A, false, BINDING_KEPT, 0}, {10 * S - 1, B, false, BINDING_CONFLICT, A}}},
        {"taken once the holder has been silent for the live window",
         {{0, A, false, BINDING_KEPT, 0}, {10 * S, B, false, BINDING_MOVED, A}}},
        {"re-addressing after 20 s of silence",
         {{0, A, false, BINDING_KEPT, 0},
          {20 * S, B, false, BINDING_MOVED, A},
          {21 * S, B, false, BINDING_KEPT, 0}}},
        {"a live holder's own claims keep it live",
         {{0, A, false, BINDING_KEPT, 0},
          {8 * S, A, false, BINDING_KEPT, 0},
          {16 * S, B, false, BINDING_CONFLICT, A}}},
        {"back and forth within the return window",
         {{0, A, false, BINDING_KEPT, 0},
          {60 * S, B, false, BINDING_MOVED, A},
          {60 * S + 5 * 60 * S - 1, A, false, BINDING_CONFLICT, B}}},
        {"back after the return window",
         {{0, A, false, BINDING_KEPT, 0},
          {60 * S, B, false, BINDING_MOVED, A},
          {60 * S + 5 * 60 * S, A, false, BINDING_MOVED, B}}},
        {"forged and real claims alternating",
         {{0, A, false, BINDING_KEPT, 0},
          {2 * S, B, false, BINDING_CONFLICT, A},
          {3 * S, A, false, BINDING_CONFLICT, B},
          {4 * S, B, false, BINDING_CONFLICT, A}}},
        {"a third MAC after a move is judged against the new holder",
         {{0, A, false, BINDING_KEPT, 0},
          {30 * S, B, false, BINDING_MOVED, A},
          {60 * S, C, false, BINDING_MOVED, B}}},
        {"a probe for a live holder's address",
         {{0, A, false, BINDING_KEPT, 0},
          {5 * S, B, true, BINDING_CONFLICT, A},
          {6 * S, A, false, BINDING_KEPT, 0}}},
        {"a probe once the holder has gone, then the announcement",
         {{0, A, false, BINDING_KEPT, 0},
          {15 * S, B, true, BINDING_KEPT, 0},
          {17 * S, B, false, BINDING_MOVED, A}}},
        {"the holder's own probe", {{0, A, false, BINDING_KEPT, 0}, {S, A, true, BINDING_KEPT, 0}}},
        {"a probe for an address nobody holds claims nothing",
         {{0, B, true, BINDING_KEPT, 0}, {S, A, false, BINDING_KEPT, 0}}},
        {"a clock stepped back makes no conflict",
         {{100 * S, A, false, BINDING_KEPT, 0}, {50 * S, B, false, BINDING_MOVED, A}}},
        {"a named pair shares, a third MAC does not",
         {{0, A, false, BINDING_KEPT, 0},
          {S, C, false, BINDING_SHARED, A},
          {2 * S, A, true, BINDING_SHARED, C},
          {3 * S, B, false, BINDING_CONFLICT, C}}},
    };
    uint32_t address = 0x0A000001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(bindings_open());
        address++;
        for (size_t i = 0; i < c.steps.size(); i++) {
            const Step& s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1));
            const Mac mac = mac_of(s.mac);
            binding_row* row = nullptr;
            uint8_t other[6] = {};
            const binding_verdict v =
                s.probe ? binding_probe(v4(address), mac.data(), s.at_ms, &row, other)
                        : binding_claim(v4(address), mac.data(), s.at_ms, &row, other);
            EXPECT_EQ(v, s.expected);
            if (s.expected != BINDING_KEPT) {
                EXPECT_EQ(mac_text(other), mac_text(s.other));
            }
        }
    }
    sharing_load(no_file.c_str());
}

// Forged claims for random addresses at flood rates: the table keeps its
// size, forgets the longest unheard, says so once and still judges the
// addresses heard lately.
TEST(Bindings, AFloodOfAddressesKeepsTheCap) {
    ASSERT_TRUE(bindings_open());
    const Mac a = mac_of(A), b = mac_of(B);
    constexpr int kFlood = BINDING_ROWS + 40000;
    Captured said = capture_output([&] {
        uint32_t x = 12345;
        for (int i = 0; i < kFlood; i++) {
            x = x * 1103515245u + 12345u;  // addresses in no order
            binding_row* row;
            uint8_t other[6];
            // Distinct: the index in the low bits, noise above it.
            binding_claim(v4((x & 0xFFFE0000u) | static_cast<uint32_t>(i)), a.data(), i, &row,
                          other);
        }
    });
    EXPECT_EQ(bindings_count(), BINDING_ROWS);
    EXPECT_EQ(said.out, "");
    EXPECT_EQ(said.err,
              "More than 65536 addresses heard: the longest unheard are forgotten to make room\n");
    // The last ones heard are still held: another MAC's claim is a conflict.
    uint32_t x = 12345;
    int last_held = 0, first_forgotten = 0;
    for (int i = 0; i < kFlood; i++) {
        x = x * 1103515245u + 12345u;
        const address_key key = v4((x & 0xFFFE0000u) | static_cast<uint32_t>(i));
        binding_row* row;
        uint8_t other[6];
        if (i < 1000) {
            first_forgotten +=
                binding_probe(key, b.data(), kFlood, &row, other) == BINDING_KEPT && row == nullptr;
        } else if (i >= kFlood - 1000) {
            last_held += binding_probe(key, b.data(), kFlood, &row, other) == BINDING_CONFLICT;
        }
    }
    EXPECT_EQ(first_forgotten, 1000);
    EXPECT_EQ(last_held, 1000);
}

}  // namespace
