// Turns each captured ARP or IPv6 neighbour-discovery frame into the sender's
// MAC and IP texts and hands it to the mode's action.
#include <arpa/inet.h>

#include <cstring>

#include "bindings/address_watch.h"
#include "capture/capture.h"
#include "inventory/inventory.h"
#include "quorvale_mon.h"
#include "registry/registry.h"

namespace {

constexpr int ETHERNET_SOURCE_OFFSET = 6;
constexpr int ETHER_TYPE_OFFSET = 12;
constexpr u_char ARP_TYPE_HIGH = 0x08;
constexpr u_char ARP_TYPE_LOW = 0x06;
// The sender protocol address, counted from the EtherType: the type's two
// bytes, then hardware and protocol type, lengths, operation and sender
// hardware address.
constexpr int ARP_SENDER_IP_FROM_TYPE = 16;
constexpr int ARP_SENDER_MAC_FROM_TYPE = 10;
constexpr int ARP_TARGET_IP_FROM_TYPE = 26;
// The whole Ethernet/IPv4 ARP packet from the EtherType on.
constexpr int ARP_LEN_FROM_TYPE = 30;
constexpr int VLAN_TAG_LEN = 4;
constexpr int MAX_VLAN_TAGS = 2;
constexpr u_char IPV6_TYPE_HIGH = 0x86;
constexpr u_char IPV6_TYPE_LOW = 0xDD;
constexpr int IPV6_HEADER_LEN = 40;
constexpr int IPV6_NEXT_HEADER = 6;
constexpr int IPV6_HOP_LIMIT = 7;
constexpr int IPV6_SOURCE = 8;
constexpr int IPV6_ADDRESS_LEN = 16;
constexpr int ND_TARGET = 8;  // in a neighbour solicitation or advertisement
constexpr u_char ND_OPTION_SOURCE_LINK = 1;
constexpr u_char ND_OPTION_TARGET_LINK = 2;
constexpr int ICMPV6_HEADER_LEN = 4;
constexpr u_char ICMPV6_PROTOCOL = 58;
// A router or a neighbour on the link always sends 255: anything lower has
// been forwarded and is no neighbour's.
constexpr u_char ND_HOP_LIMIT = 255;
constexpr u_char ND_ROUTER_SOLICIT = 133;
constexpr u_char ND_ROUTER_ADVERT = 134;
constexpr u_char ND_NEIGHBOR_SOLICIT = 135;
constexpr u_char ND_NEIGHBOR_ADVERT = 136;

// A frame from a VLAN trunk carries one or two tags before its EtherType:
// 802.1Q, 802.1ad, and the older 0x9100 that the capture filter's "vlan" also
// lets through. libpcap hands them over with the tags in place.
bool is_vlan_tag(const u_char* type) {
    unsigned value = static_cast<unsigned>(type[0]) << 8 | type[1];
    return value == 0x8100 || value == 0x88A8 || value == 0x9100;
}

constexpr char HEX_DIGITS[] = "0123456789ABCDEF";

}  // namespace

// Written out by hand: this runs for every frame of a flooded segment, where
// the general formatted print would cost more than the station search.
void format_mac_text(const u_char* bytes, char* out) {
    for (int i = 0; i < 6; i++) {
        *out++ = HEX_DIGITS[bytes[i] >> 4];
        *out++ = HEX_DIGITS[bytes[i] & 0x0F];
        *out++ = i < 5 ? ':' : '\0';
    }
}

void format_ip_text(const u_char* bytes, char* out) {
    for (int i = 0; i < 4; i++) {
        unsigned value = bytes[i];
        if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
        if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
        *out++ = static_cast<char>('0' + value % 10);
        *out++ = i < 3 ? '.' : '\0';
    }
}

namespace {

bool is_unspecified(const u_char* address) {
    static const u_char unspecified[IPV6_ADDRESS_LEN] = {};
    return memcmp(address, unspecified, IPV6_ADDRESS_LEN) == 0;
}

// The link-layer address option of `wanted` type among the options from
// `options` to `end`, or null.
const u_char* link_option(const u_char* options, const u_char* end, u_char wanted) {
    while (end - options >= 8) {
        const int len = options[1] * 8;
        // A zero length would never end; a long one runs off the frame.
        if (len == 0 || end - options < len) return nullptr;
        if (options[0] == wanted) return options + 2;
        options += len;
    }
    return nullptr;
}

// What an ARP packet at `type` (its EtherType) claims: the sender's address
// for the sender's MAC, or, from a probe (sender 0.0.0.0), nothing but a
// look at the target's address. Only Ethernet and IPv4 with their lengths.
void read_arp_claim(const u_char* type, const u_char* frame_end, frame_claim* claim) {
    static const u_char ethernet_ipv4[6] = {0x00, 0x01, 0x08, 0x00, 6, 4};
    if (frame_end - type < ARP_LEN_FROM_TYPE || memcmp(type + 2, ethernet_ipv4, 6) != 0) return;
    const u_char* sender_ip = type + ARP_SENDER_IP_FROM_TYPE;
    claim->link = type + ARP_SENDER_MAC_FROM_TYPE;
    claim->probe = sender_ip[0] == 0 && sender_ip[1] == 0 && sender_ip[2] == 0 && sender_ip[3] == 0;
    memset(claim->address.bytes, 0, 10);
    claim->address.bytes[10] = claim->address.bytes[11] = 0xFF;
    memcpy(claim->address.bytes + 12, claim->probe ? type + ARP_TARGET_IP_FROM_TYPE : sender_ip, 4);
    claim->has_address = true;
}

// IPv6 neighbour discovery (RFC 4861): router solicitation and
// advertisement, neighbour solicitation and advertisement, as a node on the
// link sends them (hop limit 255, ICMPv6 right behind the IPv6 header, code
// 0, the whole message captured). Writes the IPv6 source's RFC 5952 text and
// what the message claims: the source with its source link-layer option, or
// an advertisement's target with its target link-layer option; a
// solicitation from :: (duplicate-address detection) probes its target.
// False when the frame is none of these.
bool read_neighbour_discovery(const u_char* ip6, const u_char* frame_end, frame_claim* claim) {
    if (frame_end - ip6 < IPV6_HEADER_LEN + ICMPV6_HEADER_LEN) return false;
    if ((ip6[0] >> 4) != 6 || ip6[IPV6_NEXT_HEADER] != ICMPV6_PROTOCOL ||
        ip6[IPV6_HOP_LIMIT] != ND_HOP_LIMIT) {
        return false;
    }
    const u_char* icmp = ip6 + IPV6_HEADER_LEN;
    int message_len;
    switch (icmp[0]) {
        case ND_ROUTER_SOLICIT:
            message_len = 8;
            break;
        case ND_ROUTER_ADVERT:
            message_len = 16;
            break;
        case ND_NEIGHBOR_SOLICIT:
        case ND_NEIGHBOR_ADVERT:
            message_len = 24;
            break;
        default:
            return false;
    }
    if (icmp[1] != 0 || frame_end - icmp < message_len) return false;
    // The IPv6 payload length bounds the options; padding after it is none.
    const u_char* payload_end = ip6 + IPV6_HEADER_LEN + (ip6[4] << 8 | ip6[5]);
    const u_char* end = payload_end < frame_end ? payload_end : frame_end;
    const u_char* source = ip6 + IPV6_SOURCE;
    if (icmp[0] == ND_NEIGHBOR_ADVERT) {
        memcpy(claim->address.bytes, icmp + ND_TARGET, IPV6_ADDRESS_LEN);
        claim->link = link_option(icmp + message_len, end, ND_OPTION_TARGET_LINK);
        claim->has_address = true;
    } else if (!is_unspecified(source)) {
        memcpy(claim->address.bytes, source, IPV6_ADDRESS_LEN);
        claim->link = link_option(icmp + message_len, end, ND_OPTION_SOURCE_LINK);
        claim->has_address = true;
        claim->router = icmp[0] == ND_ROUTER_ADVERT;
    } else if (icmp[0] == ND_NEIGHBOR_SOLICIT) {
        memcpy(claim->address.bytes, icmp + ND_TARGET, IPV6_ADDRESS_LEN);
        claim->probe = true;
        claim->has_address = true;
    }
    // Every IPv6 address has a text within the buffer; glibc's is RFC 5952's.
    return inet_ntop(AF_INET6, source, current_ip, IP_TEXT_SIZE) != nullptr;
}

// Frames other than untagged ARP: ARP or neighbour discovery behind one or
// two tags, or untagged neighbour discovery. Writes the IP text; false when
// the frame is to be passed over. `*claim` gets what the frame claims.
bool read_other_frame(const u_char* frame, bpf_u_int32 caplen, frame_claim* claim) {
    int type_offset = ETHER_TYPE_OFFSET;
    for (int tags = 0; tags < MAX_VLAN_TAGS && is_vlan_tag(frame + type_offset); tags++) {
        type_offset += VLAN_TAG_LEN;
    }
    // The filter's "vlan" lets more through than it says (three tags, other
    // protocols behind a tag): only ARP or neighbour discovery right behind
    // the tags is read.
    if (frame[type_offset] == ARP_TYPE_HIGH && frame[type_offset + 1] == ARP_TYPE_LOW) {
        const int ip_offset = type_offset + ARP_SENDER_IP_FROM_TYPE;
        // Cut short before the sender's address behind the tags: passed over.
        if (caplen < static_cast<bpf_u_int32>(ip_offset + 4)) return false;
        format_ip_text(frame + ip_offset, current_ip);
        read_arp_claim(frame + type_offset, frame + caplen, claim);
        return true;
    }
    if (frame[type_offset] == IPV6_TYPE_HIGH && frame[type_offset + 1] == IPV6_TYPE_LOW) {
        return read_neighbour_discovery(frame + type_offset + 2, frame + caplen, claim);
    }
    return false;
}

// The mode's action for the frame's texts.
void act_on_station() {
    if (run_mode == MODE_LEARN) learn_station();
    if (run_mode == MODE_ALERT) check_station();
}

}  // namespace

void packet_handler(u_char* /*user*/, const struct pcap_pkthdr* header, const u_char* frame) {
    // A frame cut short before the sender's address is passed over.
    if (header->caplen < static_cast<bpf_u_int32>(MIN_FRAME_LEN)) return;

    // Untagged ARP, by far the most frequent, pays for one test of its type.
    frame_claim claim;
    claim.source = frame + ETHERNET_SOURCE_OFFSET;
    claim.link = nullptr;
    claim.has_address = claim.probe = claim.router = false;
    if (frame[ETHER_TYPE_OFFSET] == ARP_TYPE_HIGH && frame[ETHER_TYPE_OFFSET + 1] == ARP_TYPE_LOW) {
        format_mac_text(frame + ETHERNET_SOURCE_OFFSET, current_mac);
        format_ip_text(frame + ETHER_TYPE_OFFSET + ARP_SENDER_IP_FROM_TYPE, current_ip);
        read_arp_claim(frame + ETHER_TYPE_OFFSET, frame + header->caplen, &claim);
    } else if (read_other_frame(frame, header->caplen, &claim)) {
        format_mac_text(frame + ETHERNET_SOURCE_OFFSET, current_mac);
    } else {
        return;
    }
    act_on_station();
    // In alert mode the MAC the frame gives for its address is checked too,
    // wherever it stands: a listed station cannot point others at an
    // unlisted one. Learning keeps to the source, as it always has. An
    // all-zero sender MAC names no station.
    claim.link_differs = claim.link != nullptr && memcmp(claim.link, claim.source, 6) != 0;
    if (claim.link_differs) {
        static const u_char no_mac[6] = {};
        if (memcmp(claim.link, no_mac, 6) == 0) {
            claim.link = nullptr;
            claim.link_differs = false;
        } else if (run_mode == MODE_ALERT) {
            char source_text[MAC_TEXT_SIZE];
            memcpy(source_text, current_mac, MAC_TEXT_SIZE);
            format_mac_text(claim.link, current_mac);
            act_on_station();
            memcpy(current_mac, source_text, MAC_TEXT_SIZE);
        }
    }
    const long long now_ms =
        static_cast<long long>(header->ts.tv_sec) * 1000 + header->ts.tv_usec / 1000;
    // After the mode's action: a station learned from this frame is listed.
    // The inventory's row of the pair keeps where the pair's address stands
    // in the address table.
    int32_t* kept = inventory_note_frame(frame + ETHERNET_SOURCE_OFFSET, header->ts.tv_sec,
                                         station_known(current_mac));
    if (watch_claim(claim, now_ms, kept)) {
        inventory_note_router(frame + ETHERNET_SOURCE_OFFSET, header->ts.tv_sec);
    }
}
