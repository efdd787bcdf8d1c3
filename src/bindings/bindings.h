// Who holds each address on the segment. For every IPv4 and IPv6 address
// heard, the MAC that last claimed it (the ARP sender, or neighbour
// discovery's link-layer option) and when; the holder before it and when
// the address changed hands. A claim that takes an address from another MAC
// is judged here, on the frames' own times, so that a replay judges as the
// live watch did; what is said about it is the watch's business.
#pragma once

#include <cstdint>

// IPv4 addresses are kept as IPv4-mapped IPv6 ones (::ffff:a.b.c.d).
struct address_key {
    uint8_t bytes[16];
};

// Addresses the table holds at most; the longest unheard of a few make room.
constexpr int BINDING_ROWS = 65536;
// A holder heard this recently is live: a claim by another MAC is a
// conflict. RFC 5227 gives a live holder 10 s (DEFEND_INTERVAL) to defend
// its address; a station that is gone has been silent for longer.
constexpr long long LIVE_WINDOW_MS = 10 * 1000;
// An address that goes back to the MAC it was taken from within this long
// went back and forth: a conflict too. An ARP cache entry is confirmed again
// within a minute or so (Linux's reachable time, Windows' 15 to 45 s), so a
// poisoner must repeat itself within that: 5 minutes leaves room for the
// slowest, while a re-addressed device's old holder rarely returns so soon.
constexpr long long RETURN_WINDOW_MS = 5 * 60 * 1000;

// The kinds of line the table's judgements give, for the per-address limit.
enum binding_line {
    BINDING_LINE_CONFLICT,
    BINDING_LINE_MISMATCH,
    BINDING_LINE_ROUTER,
    BINDING_LINE_MOVED,
    BINDING_LINE_KINDS,
};

// What a frame touches.
struct binding_row {
    address_key key;
    uint32_t hash;
    uint8_t holder[6];
    uint8_t previous[6];  // all zero: none yet
    long long heard_ms;   // the holder's last claim
    long long taken_ms;   // when the holder took it from the previous one
};

// The last line of each kind about an address, and how many were not shown
// since: touched only when something is reported, kept for the addresses
// reported about lately (BINDING_LINE_ROWS of them; an address whose entry
// went to another is shown again sooner, never held back longer).
constexpr int BINDING_LINE_ROWS = 8192;  // a power of two
struct binding_lines {
    int32_t owner;  // the row's number + 1
    long long line_ms[BINDING_LINE_KINDS];
    int held[BINDING_LINE_KINDS];
    uint8_t said;  // a bit for each kind with a line_ms
};

enum binding_verdict {
    BINDING_KEPT,      // the holder again, or an address not held before
    BINDING_SHARED,    // taken by a MAC named with the holder in the sharing file
    BINDING_MOVED,     // taken from a holder gone silent
    BINDING_CONFLICT,  // taken from a live holder, or back from whom it was taken
};

// Allocates the table (once; false when memory is short, said on standard
// error) and empties it.
bool bindings_open();

// `mac` claims `address` at `now_ms`. `*row` is the address's row (null
// when the table could not be had); `other` gets the MAC it was taken from.
// `hint`, when given, is where the caller keeps the number of the row it
// found last for the frame's sender: tried first, and updated.
binding_verdict binding_claim(const address_key& address, const uint8_t* mac, long long now_ms,
                              binding_row** row, uint8_t* other, int32_t* hint = nullptr);

// `mac` probes for `address` (ARP probe, duplicate-address detection),
// claiming nothing: a conflict when a live holder other than `mac` holds it.
binding_verdict binding_probe(const address_key& address, const uint8_t* mac, long long now_ms,
                              binding_row** row, uint8_t* other);

// The line bookkeeping of `row`.
binding_lines* binding_lines_of(const binding_row* row);

// Addresses held now.
int bindings_count();
