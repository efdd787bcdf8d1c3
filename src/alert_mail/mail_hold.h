// The mail hold-down: after a mail about a station, its further alerts are
// not mailed for mail_hold_minutes. Bookkeeping in a fixed table, as cheap as
// the station index: a flood of strangers cannot make it grow. A station
// whose row had to make room is mailed again sooner, never held wrongly:
// rows are matched by the whole MAC text.
#pragma once

#include "quorvale_mon.h"

constexpr int MAIL_HOLD_ROWS = 4096;  // a power of two
// Rows looked at for one station: its place and the next ones.
constexpr int MAIL_HOLD_PROBES = 8;

struct mail_hold_row {
    char mac[MAC_TEXT_SIZE];  // empty: a free row
    long long mailed_ms;      // when its last mail went (monotonic_ms)
    int held;                 // alerts not mailed since then
};

struct mail_hold_table {
    mail_hold_row rows[MAIL_HOLD_ROWS];
};

// Per-run state, beside the shared state; cleared by mail_hold_reset.
inline mail_hold_table mail_holds;

void mail_hold_reset();

// The row of `mac`, or null when it has none.
mail_hold_row* mail_hold_find(const char* mac);

// Notes that a mail about `mac` went at `now_ms`: its hold-down starts and
// its count of held alerts begins again.
void mail_hold_mailed(const char* mac, long long now_ms);
