/*
 * Keeps hold-down rows in a fixed table: a key's FNV-1a hash picks its home row, and lookups and
 * inserts look only at that row and the next seven, wrapping at the end. Callers find a key's row
 * to decide on holding a mail, then call mail_hold_mailed once one goes.
 */
#include "alert_mail/mail_hold.h"

#include <cstdio>
#include <cstring>

namespace {

unsigned hash_of(const char* key) {
    unsigned h = 2166136261u;  // FNV-1a
    for (int i = 0; i < MAIL_HOLD_KEY_SIZE && key[i] != '\0'; i++) {
        h = (h ^ static_cast<unsigned char>(key[i])) * 16777619u;
    }
    return h;
}

mail_hold_row& row_at(unsigned home, int probe) {
    // The mask needs MAIL_HOLD_ROWS to be a power of two: home 4095 with probe 2 gives row 1.
    return mail_holds.rows[(home + static_cast<unsigned>(probe)) & (MAIL_HOLD_ROWS - 1)];
}

}  // namespace

void mail_hold_reset() {
    memset(&mail_holds, 0, sizeof mail_holds);
}

mail_hold_row* mail_hold_find(const char* key) {
    const unsigned home = hash_of(key);
    for (int probe = 0; probe < MAIL_HOLD_PROBES; probe++) {
        mail_hold_row& row = row_at(home, probe);
        // Rows match by whole key, so a hash collision never returns another key's row.
        if (strcmp(row.key, key) == 0) return &row;
    }
    return nullptr;
}

void mail_hold_mailed(const char* key, long long now_ms) {
    mail_hold_row* row = mail_hold_find(key);
    if (row == nullptr) {
        // A free row near its place, else the one mailed longest ago: its
        // station is the one whose hold-down is most likely over.
        const unsigned home = hash_of(key);
        row = &row_at(home, 0);
        for (int probe = 0; probe < MAIL_HOLD_PROBES; probe++) {
            mail_hold_row& candidate = row_at(home, probe);
            if (candidate.key[0] == '\0') {
                row = &candidate;
                break;
            }
            // A strict comparison keeps the earliest probed row among equal times.
            if (candidate.mailed_ms < row->mailed_ms) row = &candidate;
        }
        // snprintf cuts a longer key to the field and always ends it with a NUL.
        snprintf(row->key, sizeof row->key, "%s", key);
    }
    row->mailed_ms = now_ms;
    row->held = 0;
}
