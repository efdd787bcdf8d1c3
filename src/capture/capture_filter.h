// The capture filter: which frames the kernel hands to packet_handler.
#pragma once

// ARP and IPv6 neighbour discovery (ICMPv6 types 133 to 136 from a neighbour:
// hop limit 255), also behind one or two VLAN tags: on Linux the kernel takes
// an outer 802.1Q or 802.1ad tag off before the filter runs, so "arp" alone
// lets single-tagged frames through but not double-tagged ones. libpcap moves
// every test written after a "vlan" 4 bytes on, to the end of the whole
// expression: the tag tests nest, they are not alternatives side by side.
// packet_handler checks every frame again, so what slips through is harmless.
#define QUORVALE_WATCHED "arp or (icmp6 and ip6[7] == 255 and ip6[40] >= 133 and ip6[40] <= 136)"
constexpr const char* CAPTURE_FILTER =
    QUORVALE_WATCHED " or (vlan and (" QUORVALE_WATCHED " or (vlan and (" QUORVALE_WATCHED "))))";
#undef QUORVALE_WATCHED
