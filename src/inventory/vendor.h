// Who made a network card: the IEEE's registries of MAC address blocks as
// Debian's ieee-data ships them (MA-L, MA-M, MA-S and the older IAB), read
// once at start. The longest assignment that holds an address names its
// maker. An address with the locally-administered bit set is the
// owner's own choice (a phone's randomised address, a virtual machine's
// 52:54:00): it has no maker to name.
#pragma once

#include <cstddef>
#include <cstdint>

// Where Debian's ieee-data keeps the registries.
constexpr const char* IEEE_DATA_FOLDER = "/usr/share/ieee-data";

// Reads the registries' CSV files from `folder` (oui.csv, mam.csv,
// oui36.csv, iab.csv), replacing what was loaded before. The number of
// assignments read; 0 when none of the files could be read.
int load_vendors(const char* folder);

// The maker of `mac` (6 bytes), or nullptr when no assignment holds it or
// the address is randomised.
const char* vendor_of(const uint8_t* mac);

// The locally-administered bit: set by the owner, not by a maker.
inline bool mac_is_randomised(const uint8_t* mac) {
    return (mac[0] & 0x02) != 0;
}
