// MACs that may hold the same address without anything being wrong: groups
// the operator names in mac_share.txt beside the station list (bonding in
// balance-alb mode, Network Load Balancing, a host with two cards that both
// answer, a sleep proxy), and the virtual MACs of router redundancy (VRRP
// and CARP, HSRP), which a backup router gives for the shared address.
#pragma once

#include <cstdint>

constexpr const char* SHARING_FILE = "mac_share.txt";
// MACs the file names at most, over all its lines.
constexpr int SHARING_MAX_MACS = 1024;

// Reads the file: each line a group of two or more MACs that may share, as
// blank- or comma-separated texts ("00:1B:2C:0D:0E:0F", any case, ':' or
// '-'); '#' starts a comment. A missing file names none. Lines it cannot
// read are said on standard error and left out. The number of MACs read, or
// -1 when a link another user could have planted was refused (said).
int sharing_load(const char* path);

// True when the operator named `a` and `b` in one group.
bool macs_named_to_share(const uint8_t* a, const uint8_t* b);

// 00:00:5E:00:01:xx and 00:00:5E:00:02:xx (VRRP for IPv4 and IPv6, CARP),
// 00:00:0C:07:AC:xx (HSRP) and 00:00:0C:9F:Fx:xx (HSRP version 2).
bool mac_is_virtual_router(const uint8_t* mac);
