#include "bindings/bindings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bindings/sharing.h"
#include "slot_index.h"

namespace {

// Rows in the order they were first taken, found through a slot array at
// most half full (open addressing): a frame reads one slot and one row, and
// stations heard in turn are rows in turn.
constexpr int SLOTS = 2 * BINDING_ROWS;  // a power of two
// Rows the hand looks at for the longest unheard when the table is full.
constexpr int EVICTION_SAMPLE = 8;

binding_row* rows;
binding_lines lines[BINDING_LINE_ROWS];
int32_t* slots;  // row index + 1; 0 is empty
int rows_used;
int hand;
bool said_full;

// MurmurHash3's finaliser over the 16 bytes folded into eight: every bit
// reaches the low bits that pick the slot (an IPv4 address varies only in
// the last four bytes). Three multiplications a frame.
uint32_t hash_of(const address_key& key) {
    uint64_t high, low;
    memcpy(&high, key.bytes, 8);
    memcpy(&low, key.bytes + 8, 8);
    uint64_t x = high * 0x9E3779B97F4A7C15ull ^ low;
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return static_cast<uint32_t>(x);
}

// The slot of `key`, or the empty one where it would go.
int find_slot(const address_key& key, uint32_t hash) {
    for (int s = static_cast<int>(hash & (SLOTS - 1));; s = (s + 1) & (SLOTS - 1)) {
        const int32_t r = slots[s];
        if (r == 0) return s;
        const binding_row& row = rows[r - 1];
        if (row.hash == hash && memcmp(row.key.bytes, key.bytes, 16) == 0) return s;
    }
}

void free_slot(int s) {
    slot_index_remove(slots, SLOTS, s,
                      [](int32_t entry) { return static_cast<int>(rows[entry - 1].hash); });
}

// A free row, else of the next few rows the hand passes the one unheard for
// longest: a flood of forged claims for random addresses keeps the table's
// size and its cost, and the stations that keep talking keep their rows.
int take_row() {
    if (rows_used < BINDING_ROWS) return rows_used++;
    if (!said_full) {
        said_full = true;
        fprintf(stderr,
                "More than %d addresses heard: the longest unheard are forgotten to make room\n",
                BINDING_ROWS);
    }
    int oldest = hand;
    for (int i = 1; i < EVICTION_SAMPLE; i++) {
        const int r = (hand + i) % BINDING_ROWS;
        if (rows[r].heard_ms < rows[oldest].heard_ms) oldest = r;
    }
    hand = (oldest + 1) % BINDING_ROWS;
    free_slot(find_slot(rows[oldest].key, rows[oldest].hash));
    return oldest;
}

// The row of `address`, or -1.
int32_t find_row(const address_key& address) {
    return slots[find_slot(address, hash_of(address))] - 1;
}

bool mac_is_zero(const uint8_t* mac) {
    static const uint8_t zero[6] = {};
    return memcmp(mac, zero, 6) == 0;
}

// How long ago `then` was; a clock stepped back makes it long ago, so that a
// step never makes a conflict.
long long age(long long now_ms, long long then_ms) {
    return now_ms >= then_ms ? now_ms - then_ms : RETURN_WINDOW_MS + LIVE_WINDOW_MS;
}

}  // namespace

bool bindings_open() {
    // Fresh zeroed memory: pages no address reaches are never touched.
    free(rows), free(slots);
    memset(lines, 0, sizeof lines);
    rows = static_cast<binding_row*>(calloc(BINDING_ROWS, sizeof(binding_row)));
    slots = static_cast<int32_t*>(calloc(SLOTS, sizeof(int32_t)));
    if (rows == nullptr || slots == nullptr) {
        free(rows), free(slots);
        rows = nullptr, slots = nullptr;
        fprintf(stderr,
                "Not enough memory for the address table: conflicts and spoofing are not "
                "watched this run\n");
        return false;
    }
    rows_used = hand = 0;
    said_full = false;
    return true;
}

binding_verdict binding_claim(const address_key& address, const uint8_t* mac, long long now_ms,
                              binding_row** row_out, uint8_t* other, int32_t* hint) {
    *row_out = nullptr;
    if (rows == nullptr) return BINDING_KEPT;
    // The row the sender's last frame found, when it still holds the
    // address: no search through the slots, which would cost a frame a
    // cache miss of its own.
    int32_t r = hint != nullptr ? *hint - 1 : -1;
    if (r < 0 || r >= rows_used || memcmp(rows[r].key.bytes, address.bytes, 16) != 0) {
        r = find_row(address);
    }
    if (r < 0) {
        r = take_row();
        binding_row& fresh = rows[r];
        memset(&fresh, 0, sizeof fresh);
        // A row taken again is another address: what was said of the old
        // one is not this one's.
        binding_lines& said = lines[r & (BINDING_LINE_ROWS - 1)];
        if (said.owner == r + 1) said.owner = 0;
        const uint32_t hash = hash_of(address);
        fresh.key = address;
        fresh.hash = hash;
        memcpy(fresh.holder, mac, 6);
        fresh.heard_ms = fresh.taken_ms = now_ms;
        // Making room may have moved entries.
        slots[find_slot(address, hash)] = r + 1;
    }
    if (hint != nullptr) *hint = r + 1;
    binding_row& row = rows[r];
    *row_out = &row;
    // The holder again, or an address just taken.
    if (memcmp(row.holder, mac, 6) == 0) {
        row.heard_ms = now_ms;
        return BINDING_KEPT;
    }
    memcpy(other, row.holder, 6);
    binding_verdict verdict;
    if (macs_named_to_share(mac, row.holder)) {
        verdict = BINDING_SHARED;
    } else if (age(now_ms, row.heard_ms) < LIVE_WINDOW_MS ||
               (memcmp(row.previous, mac, 6) == 0 &&
                age(now_ms, row.taken_ms) < RETURN_WINDOW_MS)) {
        verdict = BINDING_CONFLICT;
    } else {
        verdict = BINDING_MOVED;
    }
    memcpy(row.previous, row.holder, 6);
    memcpy(row.holder, mac, 6);
    row.heard_ms = row.taken_ms = now_ms;
    return verdict;
}

binding_verdict binding_probe(const address_key& address, const uint8_t* mac, long long now_ms,
                              binding_row** row_out, uint8_t* other) {
    *row_out = nullptr;
    if (rows == nullptr) return BINDING_KEPT;
    const int32_t r = find_row(address);
    if (r < 0) return BINDING_KEPT;
    binding_row& row = rows[r];
    *row_out = &row;
    if (memcmp(row.holder, mac, 6) == 0 || mac_is_zero(row.holder) ||
        age(now_ms, row.heard_ms) >= LIVE_WINDOW_MS) {
        return BINDING_KEPT;
    }
    memcpy(other, row.holder, 6);
    if (macs_named_to_share(mac, row.holder)) return BINDING_SHARED;
    return BINDING_CONFLICT;
}

binding_lines* binding_lines_of(const binding_row* row) {
    const int32_t owner = static_cast<int32_t>(row - rows) + 1;
    binding_lines& said = lines[(owner - 1) & (BINDING_LINE_ROWS - 1)];
    if (said.owner != owner) {
        memset(&said, 0, sizeof said);
        said.owner = owner;
    }
    return &said;
}

int bindings_count() {
    return rows_used;
}
