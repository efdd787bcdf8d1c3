// The mail hold-down: after a mail about a station, its further alerts are
// not mailed for mail_hold_minutes; after a mail about an address taken or
// spoofed, further ones about the same address and MACs are not mailed for
// the hold-down of those kinds. Bookkeeping in a fixed table, as cheap as
// the station index: a flood of strangers cannot make it grow. A station
// whose row had to make room is mailed again sooner, never held wrongly:
// rows are matched by their whole key: a MAC text, or the kind, address and
// MACs of a report.
#pragma once

#include "quorvale_mon.h"

constexpr int MAIL_HOLD_ROWS = 4096;  // a power of two
// Rows looked at for one station: its place and the next ones.
constexpr int MAIL_HOLD_PROBES = 8;

// "C 10.0.0.1 MAC OTHER" at the longest, with an IPv6 text.
constexpr int MAIL_HOLD_KEY_SIZE = 2 + IP_TEXT_SIZE + 2 * MAC_TEXT_SIZE;

struct mail_hold_row {
    char key[MAIL_HOLD_KEY_SIZE];  // empty: a free row
    long long mailed_ms;           // when its last mail went (monotonic_ms)
    int held;                      // alerts not mailed since then
};

struct mail_hold_table {
    mail_hold_row rows[MAIL_HOLD_ROWS];
};

// Per-run state, beside the shared state; cleared by mail_hold_reset.
inline mail_hold_table mail_holds;

void mail_hold_reset();

// The row of `key`, or null when it has none.
mail_hold_row* mail_hold_find(const char* key);

// Notes that a mail about `key` went at `now_ms`: its hold-down starts and
// its count of held alerts begins again.
void mail_hold_mailed(const char* key, long long now_ms);
