// Turns each captured ARP or IPv6 neighbour-discovery frame into the sender's
// MAC and IP texts and hands it to the mode's action.
#include <arpa/inet.h>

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
constexpr int VLAN_TAG_LEN = 4;
constexpr int MAX_VLAN_TAGS = 2;
constexpr u_char IPV6_TYPE_HIGH = 0x86;
constexpr u_char IPV6_TYPE_LOW = 0xDD;
constexpr int IPV6_HEADER_LEN = 40;
constexpr int IPV6_NEXT_HEADER = 6;
constexpr int IPV6_HOP_LIMIT = 7;
constexpr int IPV6_SOURCE = 8;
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

// IPv6 neighbour discovery (RFC 4861): router solicitation and
// advertisement, neighbour solicitation and advertisement, as a node on the
// link sends them (hop limit 255, ICMPv6 right behind the IPv6 header, code
// 0, the whole message captured). Writes the IPv6 source's RFC 5952 text;
// false when the frame is none of these. `*type` is the message's type.
bool read_neighbour_discovery(const u_char* ip6, const u_char* frame_end, u_char* type) {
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
    *type = icmp[0];
    // Every IPv6 address has a text within the buffer; glibc's is RFC 5952's.
    return inet_ntop(AF_INET6, ip6 + IPV6_SOURCE, current_ip, IP_TEXT_SIZE) != nullptr;
}

// Frames other than untagged ARP: ARP or neighbour discovery behind one or
// two tags, or untagged neighbour discovery. Writes the IP text; false when
// the frame is to be passed over. `*nd_type` is the neighbour-discovery
// message's type, 0 for ARP.
bool read_other_frame(const u_char* frame, bpf_u_int32 caplen, u_char* nd_type) {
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
        return true;
    }
    if (frame[type_offset] == IPV6_TYPE_HIGH && frame[type_offset + 1] == IPV6_TYPE_LOW) {
        return read_neighbour_discovery(frame + type_offset + 2, frame + caplen, nd_type);
    }
    return false;
}

}  // namespace

void packet_handler(u_char* /*user*/, const struct pcap_pkthdr* header, const u_char* frame) {
    // A frame cut short before the sender's address is passed over.
    if (header->caplen < static_cast<bpf_u_int32>(MIN_FRAME_LEN)) return;

    // Untagged ARP, by far the most frequent, pays for one test of its type.
    u_char nd_type = 0;
    if (frame[ETHER_TYPE_OFFSET] == ARP_TYPE_HIGH && frame[ETHER_TYPE_OFFSET + 1] == ARP_TYPE_LOW) {
        format_mac_text(frame + ETHERNET_SOURCE_OFFSET, current_mac);
        format_ip_text(frame + ETHER_TYPE_OFFSET + ARP_SENDER_IP_FROM_TYPE, current_ip);
    } else if (read_other_frame(frame, header->caplen, &nd_type)) {
        format_mac_text(frame + ETHERNET_SOURCE_OFFSET, current_mac);
    } else {
        return;
    }

    if (run_mode == MODE_LEARN) learn_station();
    if (run_mode == MODE_ALERT) check_station();
    // After the mode's action: a station learned from this frame is listed.
    inventory_note_frame(frame + ETHERNET_SOURCE_OFFSET, header->ts.tv_sec,
                         station_known(current_mac), nd_type == ND_ROUTER_ADVERT);
}
