// Conflicts and spoofing over ARP and neighbour discovery. In both watching
// modes each frame's claim goes into the address table; in alert mode what
// the table judges is reported: Conflict (two live MACs claim an address,
// or it goes back and forth), Mismatch (the MAC a frame gives for an
// address is not its Ethernet source), Router (an advertisement from a
// station never seen advertising) and Moved (an address that changed hands,
// a notice). Each goes to standard output, the journal and ADDRESS_LOG_FILE,
// at most once per address and kind per REPORT_LINE_INTERVAL_MS with a count
// of those not shown; all but Moved are mailed, once per hold-down.
#pragma once

#include <cstdint>

#include "bindings/bindings.h"

constexpr const char* ADDRESS_LOG_FILE = "mac_conflict.txt";
constexpr long long REPORT_LINE_INTERVAL_MS = 10 * 1000;
// Routers remembered at most, from earlier runs and this one.
constexpr int KNOWN_ROUTERS = 256;

// What one frame says about who holds which address.
struct frame_claim {
    const uint8_t* source;  // the Ethernet source
    // The MAC the frame gives for the address (the ARP sender hardware
    // address, a link-layer option), or null when it gives none.
    const uint8_t* link;
    bool link_differs;    // `link` is not the source
    address_key address;  // claimed, or probed for
    bool has_address;
    bool probe;   // ARP probe or duplicate-address detection: claims nothing
    bool router;  // a router advertisement, from `address`
};

// Opens the address table (the sharing file is read before, with
// sharing_load); then, once the inventory is open, address_watch_know_routers
// reads the routers known from earlier runs.
void address_watch_open();
void address_watch_know_routers();

// The frame's claim, heard at `now_ms` (the frame's time). `hint` is where
// the caller keeps, for the frame's sender, the number of the address's row
// (see binding_claim), or null. Returns true when the frame is a router
// advertisement from a router known on this segment, which the inventory
// then records as one.
bool watch_claim(const frame_claim& claim, long long now_ms, int32_t* hint);
