#include "bindings/address_watch.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "alert_mail/alert_mail.h"
#include "alert_mail/mail_hold.h"
#include "bindings/sharing.h"
#include "inventory/inventory.h"
#include "inventory/vendor.h"
#include "platform/journal.h"
#include "platform/text_file.h"
#include "quorvale_mon.h"
#include "registry/registry.h"

namespace {

struct report_kind {
    line_kind line;
    const char* word;   // the line's first word, the mail's subject and the log's
    const char* event;  // the inventory's kind of event
    const char* join;   // between the address and the other MAC
    bool mailed;
    long long* count;  // in the status line, or null
};

const report_kind KINDS[BINDING_LINE_KINDS] = {
    {LINE_CONFLICT, "Conflict", "conflict", " held by ", true, &counts.conflicts},
    {LINE_MISMATCH, "Mismatch", "mismatch", " sent by ", true, &counts.mismatches},
    {LINE_ROUTER, "Router", "router", "", true, &counts.rogue_routers},
    {LINE_MOVED, "Moved", "moved", " from ", false, nullptr},
};

uint8_t known_routers[KNOWN_ROUTERS][6];
int known_router_count;
bool log_lock_held;
bool log_lock_said;

void address_text(const address_key& key, char (&out)[IP_TEXT_SIZE]) {
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    const bool v4 = memcmp(key.bytes, mapped, 12) == 0;
    if (inet_ntop(v4 ? AF_INET : AF_INET6, v4 ? key.bytes + 12 : key.bytes, out, IP_TEXT_SIZE) ==
        nullptr) {
        out[0] = '\0';
    }
}

void mac_to_text(const uint8_t* m, char (&out)[MAC_TEXT_SIZE]) {
    snprintf(out, sizeof out, "%02X:%02X:%02X:%02X:%02X:%02X", m[0], m[1], m[2], m[3], m[4], m[5]);
}

const char* maker_of(const uint8_t* mac) {
    if (mac_is_randomised(mac)) return "randomised address";
    const char* vendor = vendor_of(mac);
    return vendor != nullptr ? vendor : "unknown";
}

// A line that cannot be kept is said on standard error rather than lost.
void append_to_log(long long now_ms, const char* line) {
    char stamped[LINE_BUFFER_SIZE * 2];
    const time_t seconds = static_cast<time_t>(now_ms / 1000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    const size_t len = strftime(stamped, sizeof stamped, "%Y-%m-%d %H:%M:%S ", &utc);
    snprintf(stamped + len, sizeof stamped - len, "%s", line);
    text_file log;
    if (!text_open(&log, ADDRESS_LOG_FILE, "a")) {
        fprintf(stderr, "Cannot open %s (%s): \"%s\" not logged\n", ADDRESS_LOG_FILE,
                text_open_error(&log), line);
        return;
    }
    if (!append_line(&log, ADDRESS_LOG_FILE, stamped, &log_lock_held, &log_lock_said)) {
        fprintf(stderr, "Cannot write %s (%s): \"%s\" not logged\n", ADDRESS_LOG_FILE,
                strerror(errno), line);
    }
    text_close(&log);
}

void report(binding_line kind, binding_row* row, const address_key& address, const uint8_t* mac,
            const uint8_t* other, long long now_ms) {
    const report_kind& k = KINDS[kind];
    if (k.count != nullptr) (*k.count)++;
    char ip[IP_TEXT_SIZE];
    char mac_text[MAC_TEXT_SIZE];
    char other_text[MAC_TEXT_SIZE] = "";
    address_text(address, ip);
    mac_to_text(mac, mac_text);
    if (other != nullptr) mac_to_text(other, other_text);
    inventory_note_event(k.event, mac_text, ip, other != nullptr ? other_text : nullptr);
    // The pair in either order is one: an attack takes an address back and
    // forth between the same two MACs.
    const bool swap = strcmp(mac_text, other_text) > 0;
    char key[MAIL_HOLD_KEY_SIZE];
    snprintf(key, sizeof key, "%c %s %s %s", k.word[0], ip, swap ? other_text : mac_text,
             swap ? mac_text : other_text);

    // One line per address and kind in each interval, with the count of
    // those not shown: a flood of forged frames cannot drown the console.
    binding_lines& said = *binding_lines_of(row);
    const uint8_t bit = static_cast<uint8_t>(1u << kind);
    if ((said.said & bit) != 0 && now_ms >= said.line_ms[kind] &&
        now_ms - said.line_ms[kind] < REPORT_LINE_INTERVAL_MS) {
        said.held[kind]++;
        if (k.mailed) count_held_report(key);
        return;
    }
    const int more = said.held[kind];
    said.said |= bit;
    said.line_ms[kind] = now_ms;
    said.held[kind] = 0;

    char line[LINE_BUFFER_SIZE * 2];
    int len =
        snprintf(line, sizeof line, "%s :%s %s%s%s", k.word, mac_text, ip, k.join, other_text);
    if (more > 0 && len < static_cast<int>(sizeof line))
        snprintf(line + len, sizeof line - static_cast<size_t>(len), " (%d more not shown)", more);
    report_station_line(k.line, mac_text, ip, other != nullptr ? other_text : nullptr, "%s\n",
                        line);
    // Logged before the mail, which can take 30 s.
    append_to_log(now_ms, line);
    if (!k.mailed) return;

    char subject_tail[IP_TEXT_SIZE + 16];
    snprintf(subject_tail, sizeof subject_tail, "%s %s", k.word, ip);
    char body[512];
    len = snprintf(body, sizeof body, "%s\n%s: %s", line, mac_text, maker_of(mac));
    if (other != nullptr && len < static_cast<int>(sizeof body))
        snprintf(body + len, sizeof body - static_cast<size_t>(len), "\n%s: %s", other_text,
                 maker_of(other));
    send_report_mail(key, subject_tail, body);
}

// Whether `mac` is a router known on this segment. While learning, and
// until any router has been heard, every advertiser becomes one.
bool router_known(const uint8_t* mac) {
    for (int i = 0; i < known_router_count; i++)
        if (memcmp(known_routers[i], mac, 6) == 0) return true;
    if (run_mode == MODE_ALERT && known_router_count > 0) return false;
    if (known_router_count < KNOWN_ROUTERS) memcpy(known_routers[known_router_count++], mac, 6);
    return true;
}

}  // namespace

void address_watch_open() {
    bindings_open();
    known_router_count = 0;
    log_lock_held = log_lock_said = false;
}

void address_watch_know_routers() {
    known_router_count = inventory_known_routers(known_routers, KNOWN_ROUTERS);
}

bool watch_claim(const frame_claim& claim, long long now_ms, int32_t* hint) {
    const uint8_t* claimer = claim.link != nullptr ? claim.link : claim.source;
    binding_row* row = nullptr;
    uint8_t other[6];
    binding_verdict verdict = BINDING_KEPT;
    if (claim.has_address) {
        verdict = claim.probe ? binding_probe(claim.address, claimer, now_ms, &row, other)
                              : binding_claim(claim.address, claimer, now_ms, &row, other, hint);
    }
    const bool known_router = claim.router && router_known(claim.source);
    // Learning records who holds what; only alert mode reports. Most frames
    // end here: their holder again, their own MAC.
    if (run_mode != MODE_ALERT || row == nullptr ||
        (verdict == BINDING_KEPT && !claim.link_differs && !claim.router)) {
        return known_router;
    }

    // A probe claims nothing, so a MAC it gives misleads no one.
    if (!claim.probe && claim.link_differs && !mac_is_virtual_router(claim.link) &&
        !macs_named_to_share(claim.link, claim.source)) {
        report(BINDING_LINE_MISMATCH, row, claim.address, claim.link, claim.source, now_ms);
    }
    if (verdict == BINDING_CONFLICT) {
        report(BINDING_LINE_CONFLICT, row, claim.address, claimer, other, now_ms);
    } else if (verdict == BINDING_MOVED) {
        report(BINDING_LINE_MOVED, row, claim.address, claimer, other, now_ms);
    }
    if (claim.router && !known_router)
        report(BINDING_LINE_ROUTER, row, claim.address, claim.source, nullptr, now_ms);
    return known_router;
}
