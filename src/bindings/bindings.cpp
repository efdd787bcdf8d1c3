#include "bindings/bindings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int SLOTS = 2 * BINDING_ROWS;  // a power of two, at most half full
constexpr int32_t NONE = -1;

binding_row* rows;
int32_t* slots;  // row index + 1; 0 is empty
int rows_used;
// Both ends of the rows' order of last claim.
int32_t longest_unheard;
int32_t last_heard;
bool said_full;
share_rule may_share;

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

int find_slot(const address_key& key, uint32_t hash) {
    for (int s = static_cast<int>(hash & (SLOTS - 1));; s = (s + 1) & (SLOTS - 1)) {
        const int32_t r = slots[s];
        if (r == 0) return s;
        const binding_row& row = rows[r - 1];
        if (row.hash == hash && memcmp(row.key.bytes, key.bytes, 16) == 0) return s;
    }
}

// Empties slot `s` and moves the entries after it back, so that no probe run
// is broken.
void free_slot(int s) {
    slots[s] = 0;
    for (int next = (s + 1) & (SLOTS - 1); slots[next] != 0; next = (next + 1) & (SLOTS - 1)) {
        const int home = static_cast<int>(rows[slots[next] - 1].hash & (SLOTS - 1));
        const bool movable = s <= next ? (home <= s || home > next) : (home <= s && home > next);
        if (movable) {
            slots[s] = slots[next];
            slots[next] = 0;
            s = next;
        }
    }
}

void unlink_row(int32_t r) {
    binding_row& row = rows[r];
    if (row.older != NONE) rows[row.older].newer = row.newer;
    if (row.newer != NONE) rows[row.newer].older = row.older;
    if (longest_unheard == r) longest_unheard = row.newer;
    if (last_heard == r) last_heard = row.older;
}

void append_row(int32_t r) {
    rows[r].older = last_heard;
    rows[r].newer = NONE;
    if (last_heard != NONE) rows[last_heard].newer = r;
    last_heard = r;
    if (longest_unheard == NONE) longest_unheard = r;
}

// A free row, else the longest unheard: a flood of forged claims for random
// addresses keeps the table's size and its cost.
int take_row() {
    if (rows_used < BINDING_ROWS) return rows_used++;
    if (!said_full) {
        said_full = true;
        fprintf(stderr,
                "More than %d addresses heard: the longest unheard are forgotten to make room\n",
                BINDING_ROWS);
    }
    const int32_t oldest = longest_unheard;
    unlink_row(oldest);
    free_slot(find_slot(rows[oldest].key, rows[oldest].hash));
    return oldest;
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

binding_row* find_row(const address_key& address) {
    if (rows == nullptr) return nullptr;
    const uint32_t hash = hash_of(address);
    const int32_t r = slots[find_slot(address, hash)];
    return r == 0 ? nullptr : &rows[r - 1];
}

}  // namespace

bool bindings_open() {
    if (rows == nullptr) {
        // Zeroed and aligned to the cache line: calloc gives the first, the
        // spare line the second.
        void* raw = calloc(sizeof(binding_row) * BINDING_ROWS + alignof(binding_row), 1);
        slots = static_cast<int32_t*>(calloc(SLOTS, sizeof(int32_t)));
        if (raw == nullptr || slots == nullptr) {
            free(raw), free(slots);
            slots = nullptr;
            fprintf(stderr,
                    "Not enough memory for the address table: conflicts and spoofing are not "
                    "watched this run\n");
            return false;
        }
        const uintptr_t aligned = (reinterpret_cast<uintptr_t>(raw) + alignof(binding_row) - 1) &
                                  ~static_cast<uintptr_t>(alignof(binding_row) - 1);
        rows = reinterpret_cast<binding_row*>(aligned);
    }
    // Rows past those used are as calloc left them: untouched pages stay
    // unmapped until addresses fill them.
    memset(rows, 0, sizeof(binding_row) * static_cast<size_t>(rows_used));
    memset(slots, 0, sizeof(int32_t) * SLOTS);
    rows_used = 0;
    longest_unheard = last_heard = NONE;
    said_full = false;
    return true;
}

void bindings_set_share_rule(share_rule rule) {
    may_share = rule;
}

binding_verdict binding_claim(const address_key& address, const uint8_t* mac, long long now_ms,
                              binding_row** row_out, uint8_t* other) {
    *row_out = nullptr;
    if (rows == nullptr) return BINDING_KEPT;
    const uint32_t hash = hash_of(address);
    int s = find_slot(address, hash);
    if (slots[s] == 0) {
        const int r = take_row();
        binding_row& fresh = rows[r];
        memset(&fresh, 0, sizeof fresh);
        fresh.key = address;
        fresh.hash = hash;
        memcpy(fresh.holder, mac, 6);
        fresh.heard_ms = fresh.taken_ms = now_ms;
        append_row(r);
        // Eviction may have moved entries.
        s = find_slot(address, hash);
        slots[s] = r + 1;
        *row_out = &fresh;
        return BINDING_KEPT;
    }
    const int32_t r = slots[s] - 1;
    binding_row& row = rows[r];
    *row_out = &row;
    if (last_heard != r) {
        unlink_row(r);
        append_row(r);
    }
    if (memcmp(row.holder, mac, 6) == 0) {
        row.heard_ms = now_ms;
        return BINDING_KEPT;
    }
    memcpy(other, row.holder, 6);
    binding_verdict verdict;
    if (may_share != nullptr && may_share(mac, row.holder)) {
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
    binding_row* row = find_row(address);
    *row_out = row;
    if (row == nullptr || memcmp(row->holder, mac, 6) == 0 || mac_is_zero(row->holder) ||
        age(now_ms, row->heard_ms) >= LIVE_WINDOW_MS) {
        return BINDING_KEPT;
    }
    memcpy(other, row->holder, 6);
    if (may_share != nullptr && may_share(mac, row->holder)) return BINDING_SHARED;
    return BINDING_CONFLICT;
}

int bindings_count() {
    return rows_used;
}
