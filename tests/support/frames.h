// ARP frames as stations send them, and the MAC and IP texts a test expects
// for them. Header-only and free of GoogleTest, so that the fuzz targets, the
// benchmark and the tools the tests run build the same frames the tests do.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using Mac = std::array<uint8_t, 6>;
using Ip = std::array<uint8_t, 4>;
using Ip6 = std::array<uint8_t, 16>;

constexpr size_t ARP_FRAME_LEN = 42;  // Ethernet II header and an Ethernet/IPv4 ARP body
constexpr uint16_t ARP_REQUEST = 1;
constexpr uint16_t ARP_REPLY = 2;

// Writes a broadcast ARP frame from `source` into the ARP_FRAME_LEN bytes at
// `f`. The ARP sender hardware address is `sender_hw`, or the source when
// null; the target addresses are zero unless `target_ip` is given.
inline void write_arp_frame(uint8_t* f, const uint8_t* source, const uint8_t* sender_ip,
                            uint16_t op = ARP_REQUEST, const uint8_t* sender_hw = nullptr,
                            const uint8_t* target_ip = nullptr) {
    memset(f, 0, ARP_FRAME_LEN);
    memset(f, 0xFF, 6);          // broadcast destination
    memcpy(f + 6, source, 6);    // Ethernet source
    f[12] = 0x08, f[13] = 0x06;  // ARP
    f[14] = 0x00, f[15] = 0x01;  // hardware type Ethernet
    f[16] = 0x08, f[17] = 0x00;  // protocol IPv4
    f[18] = 6, f[19] = 4;        // address lengths
    f[20] = static_cast<uint8_t>(op >> 8), f[21] = static_cast<uint8_t>(op);
    memcpy(f + 22, sender_hw != nullptr ? sender_hw : source, 6);
    memcpy(f + 28, sender_ip, 4);
    if (target_ip != nullptr) memcpy(f + 38, target_ip, 4);
}

inline std::vector<uint8_t> arp_frame(const Mac& source, const Ip& sender_ip,
                                      uint16_t op = ARP_REQUEST, const Mac* sender_hw = nullptr,
                                      const Ip& target_ip = {0, 0, 0, 0}) {
    std::vector<uint8_t> f(ARP_FRAME_LEN);
    write_arp_frame(f.data(), source.data(), sender_ip.data(), op,
                    sender_hw != nullptr ? sender_hw->data() : nullptr, target_ip.data());
    return f;
}

// The address whose 48 bits are the low 48 bits of `value`, most significant first.
inline Mac mac_of(uint64_t value) {
    Mac m;
    for (int i = 0; i < 6; i++) m[i] = static_cast<uint8_t>(value >> (40 - 8 * i));
    return m;
}

// The texts as the general formatted print makes them ("%02X:..." and
// "%d.%d.%d.%d"): what the watcher's own formatting must equal.
inline std::string mac_text(const uint8_t* m) {
    char text[32];
    snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4],
             m[5]);
    return text;
}

inline std::string mac_text(const Mac& m) {
    return mac_text(m.data());
}

inline std::string mac_text(uint64_t value) {
    return mac_text(mac_of(value));
}

inline std::string ip_text(const uint8_t* ip) {
    char text[32];
    snprintf(text, sizeof text, "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

// An 802.1Q (TPID 0x8100) or 802.1ad (0x88A8) VLAN tag: TPID << 16 | VID.
using VlanTag = uint32_t;

// `frame` from a VLAN trunk: the tags, outermost first, between the source
// address and the EtherType, as libpcap hands such a frame over.
inline std::vector<uint8_t> tagged(const std::vector<uint8_t>& frame,
                                   const std::vector<VlanTag>& tags) {
    std::vector<uint8_t> out(frame.begin(), frame.begin() + 12);
    for (VlanTag tag : tags) {
        out.push_back(static_cast<uint8_t>(tag >> 24));
        out.push_back(static_cast<uint8_t>(tag >> 16));
        out.push_back(static_cast<uint8_t>(tag >> 8 & 0x0F));
        out.push_back(static_cast<uint8_t>(tag));
    }
    out.insert(out.end(), frame.begin() + 12, frame.end());
    return out;
}

// The frame as hexadecimal digits, for arp_send's "hex:" frames.
inline std::string hex_text(const std::vector<uint8_t>& frame) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : frame) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

// A frame with its name, for tables of frame shapes.
struct NamedFrame {
    std::string name;
    std::vector<uint8_t> frame;
    bool passes_filter = true;  // the capture filter lets it through, as on the wire
};

// `tags` (TPID << 16 | VID, outermost first) and then `type` and `payload`
// behind the Ethernet addresses of an ARP frame from `source`.
inline std::vector<uint8_t> ethernet_frame(const Mac& source, const std::vector<VlanTag>& tags,
                                           uint16_t type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f(12, 0xFF);
    memcpy(f.data() + 6, source.data(), 6);
    f.push_back(static_cast<uint8_t>(type >> 8));
    f.push_back(static_cast<uint8_t>(type));
    f.insert(f.end(), payload.begin(), payload.end());
    return tags.empty() ? f : tagged(f, tags);
}

// Frames that carry no ARP packet right behind at most two tags: the watcher
// must pass them over, should a filter let them through (a loose one with
// "vlan" in it does; the watcher's holds them all back). Read at the places
// ARP would be, each gives a station.
inline std::vector<NamedFrame> frames_that_are_not_arp() {
    const Mac source = {0x02, 0x00, 0x00, 0x00, 0x02, 0x03};
    const std::vector<uint8_t> arp = arp_frame(source, {10, 2, 3, 3});
    const std::vector<uint8_t> arp_body(arp.begin() + 14, arp.end());
    // An IPv6 header whose flow label holds 08 06, then a UDP header.
    std::vector<uint8_t> ipv6 = {0x60, 0x00, 0x08, 0x06, 0x00, 0x08, 17, 64};
    ipv6.resize(40, 0x08);
    ipv6.insert(ipv6.end(), {0x00, 0x35, 0x00, 0x35, 0x00, 0x08, 0x00, 0x00});
    std::vector<uint8_t> local_experimental = {0x00, 0x00, 0x08, 0x06};
    local_experimental.resize(46, 0x0A);
    std::vector<uint8_t> ipv4(46, 0);
    ipv4[0] = 0x45;
    return {
        {"three tags, then ARP",
         ethernet_frame(source, {0x91000001, 0x81000002}, 0x8100,
                        [&] {
                            // Filled in place: GCC 12's -O3 sees a false
                            // out-of-bounds write in an insert here.
                            std::vector<uint8_t> p(4 + arp_body.size());
                            p[1] = 0x03, p[2] = 0x08, p[3] = 0x06;
                            std::copy(arp_body.begin(), arp_body.end(), p.begin() + 4);
                            return p;
                        }()),
         false},
        {"IPv6 behind a tag, 08 06 in its flow label",
         ethernet_frame(source, {0x8100000A}, 0x86DD, ipv6), false},
        {"type 0x88B5 behind a tag, its payload starting 00 00 08 06",
         ethernet_frame(source, {0x8100000A}, 0x88B5, local_experimental), false},
        {"type 0x88B5 untagged", ethernet_frame(source, {}, 0x88B5, local_experimental), false},
        {"IPv4 behind two tags", ethernet_frame(source, {0x88A80064, 0x8100000A}, 0x0800, ipv4),
         false},
    };
}

// ICMPv6 neighbour discovery (RFC 4861) types.
constexpr uint8_t ND_ROUTER_SOLICITATION = 133;
constexpr uint8_t ND_ROUTER_ADVERTISEMENT = 134;
constexpr uint8_t ND_NEIGHBOUR_SOLICITATION = 135;
constexpr uint8_t ND_NEIGHBOUR_ADVERTISEMENT = 136;

// The length of each neighbour-discovery message without options.
inline size_t nd_message_len(uint8_t type) {
    return type == ND_ROUTER_SOLICITATION ? 8 : type == ND_ROUTER_ADVERTISEMENT ? 16 : 24;
}

// An ICMPv6 message of `type` from `source` with IPv6 source `ip`, untagged,
// to the all-nodes address: `message_len` bytes of ICMPv6 (the message's own
// length unless given) behind a 40-byte IPv6 header with `hop_limit` and
// `next_header` (58, ICMPv6, unless given).
inline std::vector<uint8_t> icmpv6_frame(const Mac& source, uint8_t type, const Ip6& ip,
                                         uint8_t hop_limit = 255, uint8_t next_header = 58,
                                         size_t message_len = 0) {
    if (message_len == 0) message_len = nd_message_len(type);
    std::vector<uint8_t> ip6(40 + message_len, 0);
    ip6[0] = 0x60;
    ip6[4] = static_cast<uint8_t>(message_len >> 8), ip6[5] = static_cast<uint8_t>(message_len);
    ip6[6] = next_header;
    ip6[7] = hop_limit;
    memcpy(ip6.data() + 8, ip.data(), 16);
    ip6[24] = 0xFF, ip6[25] = 0x02, ip6[39] = 0x01;  // ff02::1
    ip6[40] = type;
    std::vector<uint8_t> f(14 + ip6.size());
    const uint8_t all_nodes[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
    memcpy(f.data(), all_nodes, 6);
    memcpy(f.data() + 6, source.data(), 6);
    f[12] = 0x86, f[13] = 0xDD;
    memcpy(f.data() + 14, ip6.data(), ip6.size());
    return f;
}

// A neighbour-discovery message as a node sends it: `target` (for a
// solicitation or advertisement), the advertisement's `flags` byte (0x20:
// override) and, when `option_mac` is given, a link-layer address option of
// `option_type` (1: source, 2: target).
inline std::vector<uint8_t> nd_frame(const Mac& source, uint8_t type, const Ip6& ip,
                                     const Ip6& target = {}, const Mac* option_mac = nullptr,
                                     uint8_t option_type = 1, uint8_t flags = 0) {
    const size_t base = nd_message_len(type);
    std::vector<uint8_t> f =
        icmpv6_frame(source, type, ip, 255, 58, base + (option_mac != nullptr ? 8 : 0));
    uint8_t* icmp = f.data() + 14 + 40;
    if (type == ND_NEIGHBOUR_SOLICITATION || type == ND_NEIGHBOUR_ADVERTISEMENT) {
        memcpy(icmp + 8, target.data(), 16);
    }
    if (type == ND_NEIGHBOUR_ADVERTISEMENT) icmp[4] = flags;
    if (option_mac != nullptr) {
        icmp[base] = option_type;
        icmp[base + 1] = 1;  // 8 bytes
        memcpy(icmp + base + 2, option_mac->data(), 6);
    }
    return f;
}

// The IPv6 address of eight 16-bit groups.
inline Ip6 ip6_of(std::initializer_list<uint16_t> groups) {
    Ip6 ip{};
    size_t i = 0;
    for (uint16_t g : groups) {
        ip[2 * i] = static_cast<uint8_t>(g >> 8);
        ip[2 * i + 1] = static_cast<uint8_t>(g);
        i++;
    }
    return ip;
}

// The RFC 5952 text of an IPv6 address as glibc's inet_ntop writes it:
// groups in lower-case hexadecimal without leading zeros, the longest run of
// two or more zero groups (the first of equal runs) as "::", and the last 32
// bits in dotted form for ::ffff:0:0/96 and for ::/96 beyond ::1.
inline std::string ip6_text(const uint8_t* ip) {
    uint16_t g[8];
    for (int i = 0; i < 8; i++) g[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && g[j] == 0) j++;
        if (j - i > best_len) best = i, best_len = j - i;
        i = j == i ? i + 1 : j;
    }
    if (best_len < 2) best = -1;
    std::string text;
    char part[8];
    for (int i = 0; i < 8; i++) {
        if (i == best) {
            text += "::";
            i += best_len - 1;
            continue;
        }
        if (i != 0 && i != best + best_len) text += ":";
        if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && g[5] == 0xFFFF))) {
            snprintf(part, sizeof part, "%u", ip[12]);
            text += part;
            for (int k = 13; k < 16; k++) {
                snprintf(part, sizeof part, ".%u", ip[k]);
                text += part;
            }
            break;
        }
        snprintf(part, sizeof part, "%x", g[i]);
        text += part;
    }
    return text;
}

inline std::string ip6_text(const Ip6& ip) {
    return ip6_text(ip.data());
}
