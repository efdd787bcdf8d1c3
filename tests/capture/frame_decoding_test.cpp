// Frames in, MAC text and IP text out.
#include <arpa/inet.h>

#include <random>

#include "capture/capture_filter.h"
#include "reference_models.h"
#include "registry_fixture.h"

namespace {

using FrameDecodingTest = RegistryTest;

// Whether the capture filter, compiled by libpcap as the watcher compiles
// it, lets the first `caplen` bytes of `frame` through to packet_handler.
// The kernel takes an outer VLAN tag off a live frame before its filter
// runs; these frames are read as they stand on the wire.
bool passes_capture_filter(const std::vector<u_char>& frame, size_t caplen) {
    static bpf_program program = [] {
        bpf_program p{};
        pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65536);
        EXPECT_EQ(pcap_compile(dead, &p, CAPTURE_FILTER, 1, 0), 0) << pcap_geterr(dead);
        pcap_close(dead);
        return p;
    }();
    pcap_pkthdr header{};
    header.caplen = static_cast<bpf_u_int32>(caplen);
    header.len = static_cast<bpf_u_int32>(frame.size());
    return pcap_offline_filter(&program, &header, frame.data()) != 0;
}

enum Filter { PASSES, HELD_BACK };

struct FrameCase {
    const char* name;
    std::vector<u_char> frame;
    size_t caplen;
    const char* mac;
    const char* ip;
    Filter filter;
};

const Mac kOtherHw = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

// Read at the untagged offsets, its tagged frames gave the IP text 43.60.77.153.
const std::vector<u_char> kTrunkStation =
    arp_frame({0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x99}, {192, 168, 10, 77});
constexpr VlanTag kDot1Q = 0x8100000A;   // VLAN 10
constexpr VlanTag kDot1ad = 0x88A80064;  // service VLAN 100

// Run in order: each frame overwrites the texts of the one before, so a
// shorter text after a longer one shows both are rewritten in full.
TEST_F(FrameDecodingTest, DecodesEthernetSourceAndSenderProtocolAddress) {
    std::vector<u_char> odd = arp_frame({0x02, 0xAB, 0x00, 0x00, 0x00, 0x07}, {172, 16, 9, 200}, 7);
    odd[14] = 0x12, odd[15] = 0x34;  // hardware type, protocol type and lengths are not looked at
    odd[16] = 0x56, odd[17] = 0x78;
    odd[18] = 0, odd[19] = 0;
    const std::vector<FrameCase> cases = {
        {"leading zeros and upper case",
         arp_frame({0x00, 0x1B, 0x2C, 0x0D, 0x0E, 0x0F}, {10, 0, 0, 1}), 42, "00:1B:2C:0D:0E:0F",
         "10.0.0.1", PASSES},
        {"longest IP text", arp_frame({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, {255, 255, 255, 255}),
         42, "AA:BB:CC:DD:EE:FF", "255.255.255.255", PASSES},
        {"ARP probe",
         arp_frame({0x02, 0x00, 0x5E, 0x10, 0x00, 0x01}, {0, 0, 0, 0}, ARP_REQUEST, nullptr,
                   {192, 168, 1, 7}),
         42, "02:00:5E:10:00:01", "0.0.0.0", PASSES},
        {"sender hardware address differs from the source",
         arp_frame({0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, {192, 168, 1, 10}, ARP_REQUEST, &kOtherHw),
         42, "02:00:00:00:00:01", "192.168.1.10", PASSES},
        {"request",
         arp_frame({0x00, 0x50, 0x56, 0xC0, 0x00, 0x08}, {192, 168, 100, 1}, ARP_REQUEST), 42,
         "00:50:56:C0:00:08", "192.168.100.1", PASSES},
        {"reply of the same station",
         arp_frame({0x00, 0x50, 0x56, 0xC0, 0x00, 0x08}, {192, 168, 100, 1}, ARP_REPLY), 42,
         "00:50:56:C0:00:08", "192.168.100.1", PASSES},
        {"other operation and header fields", odd, 42, "02:AB:00:00:00:07", "172.16.9.200", PASSES},
        {"padded to the Ethernet minimum",
         [] {
             auto f = arp_frame({0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {1, 2, 3, 4});
             f.resize(60, 0);
             return f;
         }(),
         60, "00:00:00:00:00:00", "1.2.3.4", PASSES},
        {"32 bytes: just the sender protocol address",
         arp_frame({0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54}, {100, 99, 10, 9}), 32, "FE:DC:BA:98:76:54",
         "100.99.10.9", PASSES},
        // From a VLAN trunk: the sender protocol address sits behind the tags.
        {"802.1Q tag", tagged(kTrunkStation, {kDot1Q}), 46, "02:1A:2B:3C:4D:99", "192.168.10.77",
         PASSES},
        {"802.1ad tag", tagged(kTrunkStation, {kDot1ad}), 46, "02:1A:2B:3C:4D:99", "192.168.10.77",
         PASSES},
        {"0x9100 tag", tagged(kTrunkStation, {0x91000005}), 46, "02:1A:2B:3C:4D:99",
         "192.168.10.77", PASSES},
        {"802.1ad and 802.1Q tags", tagged(kTrunkStation, {kDot1ad, kDot1Q}), 50,
         "02:1A:2B:3C:4D:99", "192.168.10.77", PASSES},
        {"two 802.1Q tags", tagged(kTrunkStation, {0x81000064, kDot1Q}), 50, "02:1A:2B:3C:4D:99",
         "192.168.10.77", PASSES},
        {"tagged, 36 bytes: just the sender protocol address",
         tagged(arp_frame({0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x55}, {100, 99, 10, 8}), {kDot1Q}), 36,
         "FE:DC:BA:98:76:55", "100.99.10.8", PASSES},
        {"two tags, 40 bytes", tagged(kTrunkStation, {kDot1ad, kDot1Q}), 40, "02:1A:2B:3C:4D:99",
         "192.168.10.77", PASSES},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(passes_capture_filter(c.frame, c.caplen), c.filter == PASSES);
        deliver(c.frame, c.caplen);
        EXPECT_STREQ(current_mac, c.mac);
        EXPECT_STREQ(current_ip, c.ip);
    }
    EXPECT_EQ(station_count, 0);
    EXPECT_FALSE(file_exists(list_path()));
}

TEST_F(FrameDecodingTest, FramesCutShortBeforeTheSenderAddressArePassedOver) {
    deliver(arp_frame({0x00, 0x1B, 0x2C, 0x0D, 0x0E, 0x0F}, {10, 0, 0, 1}));
    ASSERT_STREQ(current_mac, "00:1B:2C:0D:0E:0F");

    const auto frame = arp_frame({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}, {255, 255, 255, 255});
    const auto one_tag = tagged(frame, {kDot1Q});
    const auto two_tags = tagged(frame, {kDot1ad, kDot1Q});
    const struct {
        const std::vector<u_char>& frame;
        size_t caplen;
    } cases[] = {{frame, 31},   {frame, 20},    {frame, 14},    {frame, 0},     {one_tag, 35},
                 {one_tag, 32}, {two_tags, 39}, {two_tags, 36}, {two_tags, 32}, {two_tags, 31}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame.size() << " bytes cut to " << c.caplen);
        deliver(c.frame, c.caplen);
        EXPECT_STREQ(current_mac, "00:1B:2C:0D:0E:0F");
        EXPECT_STREQ(current_ip, "10.0.0.1");
    }

    // Nothing is done for them either: in learn mode they are not learned.
    run_mode = MODE_LEARN;
    Captured c = capture([&] {
        deliver(frame, 31);
        deliver(two_tags, 39);
    });
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(station_count, 0);
    EXPECT_FALSE(file_exists(list_path()));
    EXPECT_STREQ(current_mac, "00:1B:2C:0D:0E:0F");

    // The same frames captured whole are learned (the station once).
    c = capture([&] {
        deliver(two_tags);
        deliver(frame);
    });
    EXPECT_EQ(c.out, "(001)AA:BB:CC:DD:EE:FF 255.255.255.255\n");
}

// Only ARP right behind zero, one or two tags is read, whatever a filter let
// through; every pair of the three tag kinds is read.
TEST_F(FrameDecodingTest, OnlyArpRightBehindAtMostTwoTagsIsRead) {
    run_mode = MODE_LEARN;
    for (const NamedFrame& f : frames_that_are_not_arp()) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(passes_capture_filter(f.frame, f.frame.size()), f.passes_filter);
        Captured c = capture([&] { deliver(f.frame); });
        EXPECT_EQ(c.out, "");
        EXPECT_EQ(c.err, "");
        EXPECT_EQ(station_count, 0);
        EXPECT_STREQ(current_mac, "");
    }
    EXPECT_FALSE(file_exists(list_path()));

    const VlanTag kinds[] = {0x8100000A, 0x88A80064, 0x91000005};
    std::vector<std::vector<VlanTag>> stacks;
    for (VlanTag outer : kinds) {
        stacks.push_back({outer});
        for (VlanTag inner : kinds) stacks.push_back({outer, inner});
    }
    for (const auto& tags : stacks) {
        SCOPED_TRACE(testing::Message() << std::hex << tags[0] << (tags.size() > 1 ? "+" : "")
                                        << (tags.size() > 1 ? tags[1] : 0));
        capture([&] { deliver(tagged(kTrunkStation, tags)); });
        EXPECT_STREQ(current_mac, "02:1A:2B:3C:4D:99");
        EXPECT_STREQ(current_ip, "192.168.10.77");
    }
    EXPECT_EQ(station_count, 1);
}

// IPv6 neighbour discovery: the four message types from a neighbour, tagged
// or not; the station is the Ethernet source, its IP text the IPv6 source's
// RFC 5952 text.
TEST_F(FrameDecodingTest, NeighbourDiscoveryGivesTheIpv6SourceText) {
    const Mac station = {0x02, 0x00, 0x00, 0x00, 0x06, 0x01};
    const Ip6 link_local = ip6_of({0xfe80, 0, 0, 0, 0x0011, 0x22ff, 0xfe33, 0x4455});
    const Ip6 longest = ip6_of({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff});
    const Ip6 mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 255, 255, 255, 255};
    const std::vector<FrameCase> cases = {
        {"neighbour solicitation in duplicate-address detection",
         icmpv6_frame(station, ND_NEIGHBOUR_SOLICITATION, Ip6{}), 78, "02:00:00:00:06:01",
         "::", PASSES},
        {"neighbour advertisement", icmpv6_frame(station, ND_NEIGHBOUR_ADVERTISEMENT, link_local),
         78, "02:00:00:00:06:01", "fe80::11:22ff:fe33:4455", PASSES},
        {"router solicitation", icmpv6_frame(station, ND_ROUTER_SOLICITATION, link_local), 62,
         "02:00:00:00:06:01", "fe80::11:22ff:fe33:4455", PASSES},
        {"router advertisement",
         icmpv6_frame(station, ND_ROUTER_ADVERTISEMENT, ip6_of({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5})),
         70, "02:00:00:00:06:01", "2001:db8::5", PASSES},
        {"longest text (39 characters)", icmpv6_frame(station, ND_NEIGHBOUR_SOLICITATION, longest),
         78, "02:00:00:00:06:01", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", PASSES},
        {"mapped IPv4, the longest form", icmpv6_frame(station, ND_NEIGHBOUR_SOLICITATION, mapped),
         78, "02:00:00:00:06:01", "::ffff:255.255.255.255", PASSES},
        {"one zero group is no \"::\"",
         icmpv6_frame(station, ND_NEIGHBOUR_SOLICITATION,
                      ip6_of({0x2001, 0xdb8, 0, 1, 1, 1, 1, 1})),
         78, "02:00:00:00:06:01", "2001:db8:0:1:1:1:1:1", PASSES},
        {"802.1Q tag",
         tagged(icmpv6_frame(station, ND_NEIGHBOUR_ADVERTISEMENT, link_local), {kDot1Q}), 82,
         "02:00:00:00:06:01", "fe80::11:22ff:fe33:4455", PASSES},
        {"two tags",
         tagged(icmpv6_frame(station, ND_ROUTER_SOLICITATION, link_local), {kDot1ad, kDot1Q}), 70,
         "02:00:00:00:06:01", "fe80::11:22ff:fe33:4455", PASSES},
    };
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.frame.size(), c.caplen);
        EXPECT_EQ(passes_capture_filter(c.frame, c.caplen), c.filter == PASSES);
        memset(current_ip, 0, sizeof current_ip);
        deliver(c.frame, c.caplen);
        EXPECT_STREQ(current_mac, c.mac);
        EXPECT_STREQ(current_ip, c.ip);
        // The fuzz target's model agrees.
        std::string modelled;
        EXPECT_TRUE(expected_ip_text(c.frame.data(), c.caplen, &modelled));
        EXPECT_EQ(modelled, c.ip);
    }
}

// Neighbour discovery is read only from a neighbour, whole, with ICMPv6 right
// behind the IPv6 header; anything else over IPv6 is passed over. The filter
// holds most of them back; the handler checks what it lets through.
TEST_F(FrameDecodingTest, OtherIpv6FramesArePassedOver) {
    const Mac station = {0x02, 0x00, 0x00, 0x00, 0x06, 0x09};
    const Ip6 source = ip6_of({0xfe80, 0, 0, 0, 0, 0, 0, 9});
    const auto ns = icmpv6_frame(station, ND_NEIGHBOUR_SOLICITATION, source);
    std::vector<uint8_t> code_1 = ns;
    code_1[14 + 41] = 1;
    std::vector<uint8_t> version_4 = ns;
    version_4[14] = 0x40;
    const struct {
        const char* name;
        std::vector<uint8_t> frame;
        size_t caplen;
        Filter filter;
    } cases[] = {
        {"echo request (type 128)", icmpv6_frame(station, 128, source, 255, 58, 8), 62, HELD_BACK},
        {"redirect (type 137)", icmpv6_frame(station, 137, source, 255, 58, 40), 94, HELD_BACK},
        {"multicast listener report (type 143)", icmpv6_frame(station, 143, source, 1, 58, 28), 82,
         HELD_BACK},
        {"hop limit 254: forwarded", icmpv6_frame(station, ND_NEIGHBOUR_SOLICITATION, source, 254),
         78, HELD_BACK},
        {"hop limit 64", icmpv6_frame(station, ND_ROUTER_ADVERTISEMENT, source, 64), 70, HELD_BACK},
        {"a hop-by-hop header before ICMPv6",
         icmpv6_frame(station, ND_NEIGHBOUR_SOLICITATION, source, 255, 0, 32), 86, HELD_BACK},
        {"UDP, not ICMPv6", icmpv6_frame(station, ND_NEIGHBOUR_SOLICITATION, source, 255, 17), 78,
         HELD_BACK},
        {"code 1", code_1, 78, PASSES},
        {"version 4 in the header", version_4, 78, PASSES},
        {"cut short in the message", ns, 77, PASSES},
        {"cut short before the type", ns, 54, HELD_BACK},
        {"cut short in the header", ns, 40, HELD_BACK},
        {"tagged, cut short", tagged(ns, {kDot1Q}), 81, PASSES},
    };
    run_mode = MODE_LEARN;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.caplen, c.frame.size());
        EXPECT_EQ(passes_capture_filter(c.frame, c.caplen), c.filter == PASSES);
        Captured out = capture([&] { deliver(c.frame, c.caplen); });
        EXPECT_EQ(out.out, "");
        EXPECT_EQ(out.err, "");
        EXPECT_STREQ(current_mac, "");
        std::string modelled;
        EXPECT_FALSE(expected_ip_text(c.frame.data(), c.caplen, &modelled));
    }
    EXPECT_EQ(station_count, 0);
    EXPECT_FALSE(file_exists(list_path()));
}

// Both texts of the frame are rewritten before the mode's action runs.
TEST_F(FrameDecodingTest, ModeActionSeesTheFramesTexts) {
    run_mode = MODE_LEARN;
    Captured c = capture([] {
        deliver(arp_frame({0x00, 0x1B, 0x2C, 0x0D, 0x0E, 0x0F}, {255, 255, 255, 255}));
        deliver(arp_frame({0x00, 0x1B, 0x2C, 0x0D, 0x0E, 0x10}, {0, 0, 0, 0}));
        deliver(tagged(kTrunkStation, {kDot1ad, kDot1Q}));
    });
    EXPECT_EQ(c.out,
              "(001)00:1B:2C:0D:0E:0F 255.255.255.255\n"
              "(002)00:1B:2C:0D:0E:10 0.0.0.0\n"
              "(003)02:1A:2B:3C:4D:99 192.168.10.77\n");
}

// Output buffers are over-sized and pre-filled, so a write past the text's
// NUL shows up as a changed sentinel byte.
template <typename Format>
void expect_text(Format format, const u_char* bytes, const std::string& want) {
    char got[32];
    memset(got, 0x5A, sizeof got);
    format(bytes, got);
    ASSERT_EQ(memcmp(got, want.c_str(), want.size() + 1), 0) << want << " vs " << got;
    for (size_t i = want.size() + 1; i < sizeof got; i++) ASSERT_EQ(got[i], 0x5A);
}

void expect_mac_text(const u_char* bytes) {
    expect_text(format_mac_text, bytes, mac_text(bytes));
}

void expect_ip_text(const u_char* bytes) {
    expect_text(format_ip_text, bytes, ip_text(bytes));
}

// Every value of every byte over a few backgrounds, then random addresses.
template <size_t N>
void for_byte_patterns(const std::vector<u_char>& backgrounds,
                       void (*expect)(const u_char* bytes)) {
    for (u_char background : backgrounds) {
        for (size_t pos = 0; pos < N; pos++) {
            for (int value = 0; value < 256; value++) {
                u_char bytes[N];
                memset(bytes, background, sizeof bytes);
                bytes[pos] = static_cast<u_char>(value);
                ASSERT_NO_FATAL_FAILURE(expect(bytes));
            }
        }
    }
    std::mt19937 rng(20240611);
    for (int i = 0; i < 100000; i++) {
        u_char bytes[N];
        for (u_char& b : bytes) b = static_cast<u_char>(rng());
        ASSERT_NO_FATAL_FAILURE(expect(bytes));
    }
}

TEST(TextFormatting, MacTextMatchesFormattedPrint) {
    for_byte_patterns<6>({0x00, 0xFF, 0x0A, 0xA0}, expect_mac_text);
}

TEST(TextFormatting, IpTextMatchesFormattedPrint) {
    for_byte_patterns<4>({0, 255, 9, 10, 99, 100}, expect_ip_text);
}

// The tests' model of the IPv6 text is glibc's inet_ntop, zero runs of every
// length and place included.
TEST(TextFormatting, Ipv6TextModelMatchesInetNtop) {
    std::mt19937 random(5952);
    for (int n = 0; n < 200000; n++) {
        Ip6 ip;
        // Each group zero, 0xffff or random, so that runs of zeros are common.
        for (int g = 0; g < 8; g++) {
            const unsigned pick = random() % 4;
            const unsigned value = pick == 0 ? 0 : pick == 1 ? 0xffff : random() & 0xffff;
            ip[2 * g] = static_cast<uint8_t>(value >> 8);
            ip[2 * g + 1] = static_cast<uint8_t>(value);
        }
        char text[INET6_ADDRSTRLEN];
        ASSERT_NE(inet_ntop(AF_INET6, ip.data(), text, sizeof text), nullptr);
        ASSERT_EQ(ip6_text(ip), text);
    }
}

}  // namespace
