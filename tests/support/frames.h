// ARP frames as stations send them, and the MAC and IP texts a test expects
// for them. Header-only and free of GoogleTest, so that the fuzz targets, the
// benchmark and the tools the tests run build the same frames the tests do.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using Mac = std::array<uint8_t, 6>;
using Ip = std::array<uint8_t, 4>;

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
