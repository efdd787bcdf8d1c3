// Turns each captured ARP frame into the sender's MAC and IP texts and hands
// it to the mode's action.
#include "capture/capture.h"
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

void packet_handler(u_char* /*user*/, const struct pcap_pkthdr* header, const u_char* frame) {
    // A frame cut short before the sender's address is passed over.
    if (header->caplen < static_cast<bpf_u_int32>(MIN_FRAME_LEN)) return;

    int type_offset = ETHER_TYPE_OFFSET;
    // Every tag type has the top bit of its first byte set and ARP's 0x0806
    // has not: untagged frames pay for one bit test.
    if ((frame[ETHER_TYPE_OFFSET] & 0x80) != 0) {
        for (int tags = 0; tags < MAX_VLAN_TAGS && is_vlan_tag(frame + type_offset); tags++) {
            type_offset += VLAN_TAG_LEN;
        }
    }
    // The filter's "vlan" lets more through than it says (three tags, other
    // protocols behind a tag): only ARP right behind the tags is read.
    if (frame[type_offset] != ARP_TYPE_HIGH || frame[type_offset + 1] != ARP_TYPE_LOW) return;
    const int ip_offset = type_offset + ARP_SENDER_IP_FROM_TYPE;
    // Cut short before the sender's address behind the tags: passed over.
    if (header->caplen < static_cast<bpf_u_int32>(ip_offset + 4)) return;

    format_mac_text(frame + ETHERNET_SOURCE_OFFSET, current_mac);
    format_ip_text(frame + ip_offset, current_ip);

    if (run_mode == MODE_LEARN) learn_station();
    if (run_mode == MODE_ALERT) check_station();
}
