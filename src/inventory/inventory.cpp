#include "inventory/inventory.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "inventory/vendor.h"
#include "platform/clock.h"
#include "quorvale_mon.h"
#include "slot_index.h"

namespace {

// The table in memory: the pairs heard since they were last written, and
// those heard lately. Open addressing with linear probing over a slot array
// a little over twice the rows, so that a probe is short.
constexpr int ROWS = 32768;
constexpr int SLOTS = 65536;
// A write never holds the capture longer than this many pairs take (some
// tens of milliseconds); the rest go with the next one.
constexpr int MAX_ROWS_PER_WRITE = 20000;
// Distinct events between two writes; more are folded into one row.
constexpr int EVENT_SLOTS = 4096;
constexpr int ROUTERS = 256;
constexpr int KIND_SIZE = 16;
// Other addresses an alert's mail names at most.
constexpr int MAX_OTHER_IPS = 5;

enum : uint8_t { ROW_USED = 1, ROW_DIRTY = 2, ROW_LISTED = 4, ROW_HEARD = 8 };

struct pair_row {
    uint32_t hash;
    uint8_t flags;
    uint8_t mac[6];
    int32_t kept;  // the caller's number for the pair
    time_t last_seen;
    long long unwritten;  // frames since the row was written
    char ip[IP_TEXT_SIZE];
    time_t first_seen;  // of this run's frames since the row was written
};

struct event_row {
    bool used;
    char kind[KIND_SIZE];
    char mac[MAC_TEXT_SIZE];
    char ip[IP_TEXT_SIZE];
    char other_mac[MAC_TEXT_SIZE];
    time_t first;
    long long count;
};

struct router_row {
    uint8_t mac[6];
    bool dirty;
    char ip[IP_TEXT_SIZE];
    time_t first_seen;
    time_t last_seen;
};

// Allocated when the inventory opens: a watcher short of memory watches
// without it.
pair_row* rows;
int32_t* slots;  // row index + 1; 0 is empty
// For each MAC (by a hash of it), the row + 1 its last frame found: 64 KiB
// that stay in the processor's caches.
constexpr int MAC_GUESSES = 1 << 14;
int32_t last_row_of_mac[MAC_GUESSES];
int32_t* dirty;
int dirty_count;
int rows_used;
int clock_hand;
bool all_rows_waiting;

event_row* events;
int event_count;
// Distinct events past the table's room until the next write: one row per
// kind, without MAC and IP.
constexpr int FOLDED_KINDS = 8;
struct folded_row {
    char kind[KIND_SIZE];
    time_t first;
    long long count;
} folded[FOLDED_KINDS];
router_row routers[ROUTERS];
int router_count;

sqlite3* db;
sqlite3_stmt* update_pair;
sqlite3_stmt* insert_pair;
sqlite3_stmt* insert_event;
sqlite3_stmt* upsert_router;
sqlite3_stmt* first_seen_of;
sqlite3_stmt* last_event_of;
sqlite3_stmt* other_ips_of;
long long disk_rows;
long long last_write_ms;

// What was said this run, so that each problem is said once.
struct inventory_notices {
    bool write_failed;
    bool table_full;
    bool stations_capped;
    bool events_capped;
} said;

// Eight bytes a step: a frame pays for three or four multiplications.
uint32_t hash_pair(const uint8_t* mac, const char* ip) {
    constexpr uint64_t MIX = 0x9E3779B97F4A7C15ull;
    uint64_t h = 0;
    memcpy(&h, mac, 6);
    h *= MIX;
    size_t len = strlen(ip);
    for (; len >= 8; ip += 8, len -= 8) {
        uint64_t word;
        memcpy(&word, ip, 8);
        h = (h ^ word) * MIX;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    memcpy(&tail, ip, len);
    h = (h ^ tail ^ len) * MIX;
    return static_cast<uint32_t>(h >> 32);
}

void time_text(time_t when, char (&out)[TIME_TEXT_SIZE]) {
    struct tm utc;
    if (gmtime_r(&when, &utc) == nullptr ||
        strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &utc) == 0) {
        out[0] = '\0';
    }
}

void mac_text(const uint8_t* mac, char (&out)[MAC_TEXT_SIZE]) {
    snprintf(out, sizeof out, "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3],
             mac[4], mac[5]);
}

// Linear probing: the slot of the pair, or of the empty slot that ends its
// run.
int find_slot(const uint8_t* mac, const char* ip, uint32_t hash) {
    for (int s = static_cast<int>(hash & (SLOTS - 1));; s = (s + 1) & (SLOTS - 1)) {
        const int32_t r = slots[s];
        if (r == 0) return s;
        const pair_row& row = rows[r - 1];
        if (row.hash == hash && memcmp(row.mac, mac, 6) == 0 && strcmp(row.ip, ip) == 0) return s;
    }
}

void free_slot(int s) {
    slot_index_remove(slots, SLOTS, s,
                      [](int32_t entry) { return static_cast<int>(rows[entry - 1].hash); });
}

// A row for a new pair: a free one, else the first one the clock hand finds
// that was neither heard since it last passed nor waits to be written. Under
// a flood of new pairs, waiting rows go too: said once.
int take_row() {
    if (rows_used < ROWS) return rows_used++;
    // Every row waits to be written (a flood, a file locked meanwhile): the
    // hand takes the next one without sweeping again until a write succeeds.
    const int start = all_rows_waiting ? ROWS : 0;
    for (int sweep = start; sweep < 2 * ROWS; sweep++) {
        pair_row& row = rows[clock_hand];
        const int r = clock_hand;
        clock_hand = (clock_hand + 1) % ROWS;
        if ((row.flags & ROW_HEARD) != 0) {
            row.flags &= static_cast<uint8_t>(~ROW_HEARD);
            continue;
        }
        if ((row.flags & ROW_DIRTY) != 0 && sweep < ROWS) continue;
        all_rows_waiting = (row.flags & ROW_DIRTY) != 0;
        if ((row.flags & ROW_DIRTY) != 0 && !said.table_full) {
            said.table_full = true;
            fprintf(stderr,
                    "More than %d new stations between two writes of %s: some are not "
                    "recorded\n",
                    ROWS, INVENTORY_FILE);
        }
        free_slot(find_slot(row.mac, row.ip, row.hash));
        return r;
    }
    return clock_hand;  // not reached: the second sweep finds a row
}

bool exec(const char* sql) {
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

void say_problem(const char* what) {
    if (said.write_failed) return;
    said.write_failed = true;
    fprintf(stderr, "Cannot write %s (%s): its rows are kept and written once it can be\n",
            INVENTORY_FILE, what);
}

void close_db() {
    for (sqlite3_stmt** s : {&update_pair, &insert_pair, &insert_event, &upsert_router,
                             &first_seen_of, &other_ips_of, &last_event_of}) {
        sqlite3_finalize(*s);
        *s = nullptr;
    }
    sqlite3_close(db);
    db = nullptr;
}

bool prepare(const char* sql, sqlite3_stmt** out) {
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, out, nullptr) == SQLITE_OK;
}

// The schema, created in a new file; a file of a later version is left as
// it is.
bool set_up_schema() {
    sqlite3_stmt* version = nullptr;
    int found = -1;
    if (prepare("PRAGMA user_version", &version) && sqlite3_step(version) == SQLITE_ROW)
        found = sqlite3_column_int(version, 0);
    sqlite3_finalize(version);
    if (found > INVENTORY_SCHEMA_VERSION) {
        fprintf(stderr, "%s was written by a later version (schema %d): it is left alone\n",
                INVENTORY_FILE, found);
        return false;
    }
    if (found == INVENTORY_SCHEMA_VERSION) return true;
    return exec(
        "BEGIN IMMEDIATE;"
        "CREATE TABLE IF NOT EXISTS stations ("
        " mac TEXT NOT NULL, ip TEXT NOT NULL, vendor TEXT NOT NULL,"
        " randomised INTEGER NOT NULL, listed INTEGER NOT NULL,"
        " first_seen TEXT NOT NULL, last_seen TEXT NOT NULL, frames INTEGER NOT NULL,"
        " PRIMARY KEY (mac, ip));"
        "CREATE INDEX IF NOT EXISTS stations_by_last_seen ON stations (last_seen);"
        "CREATE TABLE IF NOT EXISTS events ("
        " time TEXT NOT NULL, kind TEXT NOT NULL, ip TEXT, mac TEXT, other_mac TEXT,"
        " count INTEGER NOT NULL);"
        "CREATE INDEX IF NOT EXISTS events_by_time ON events (time);"
        "CREATE TABLE IF NOT EXISTS routers ("
        " mac TEXT NOT NULL, ip TEXT NOT NULL, first_seen TEXT NOT NULL,"
        " last_seen TEXT NOT NULL, PRIMARY KEY (mac, ip));"
        "PRAGMA user_version = 1;"
        "COMMIT;");
}

// The file is created here, so that it gets the mode the other files get;
// SQLite gives its journal files the file's mode.
bool create_file() {
    const int fd = open(INVENTORY_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A row's MAC and times as the file holds them.
struct row_texts {
    char mac[MAC_TEXT_SIZE];
    char first[TIME_TEXT_SIZE];
    char last[TIME_TEXT_SIZE];
    row_texts(const uint8_t* address, time_t first_seen, time_t last_seen) {
        mac_text(address, mac);
        time_text(first_seen, first);
        time_text(last_seen, last);
    }
};

bool write_pair(const pair_row& row) {
    const row_texts t(row.mac, row.first_seen, row.last_seen);
    const char* mac = t.mac;
    const char* first = t.first;
    const char* last = t.last;
    const int listed = (row.flags & ROW_LISTED) != 0;
    sqlite3_reset(update_pair);
    sqlite3_bind_text(update_pair, 1, mac, -1, SQLITE_STATIC);
    sqlite3_bind_text(update_pair, 2, row.ip, -1, SQLITE_STATIC);
    sqlite3_bind_int(update_pair, 3, listed);
    sqlite3_bind_text(update_pair, 4, last, -1, SQLITE_STATIC);
    sqlite3_bind_int64(update_pair, 5, row.unwritten);
    if (sqlite3_step(update_pair) != SQLITE_DONE) return false;
    if (sqlite3_changes(db) > 0) return true;
    const char* vendor = vendor_of(row.mac);
    sqlite3_reset(insert_pair);
    sqlite3_bind_text(insert_pair, 1, mac, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_pair, 2, row.ip, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_pair, 3, vendor != nullptr ? vendor : "", -1, SQLITE_STATIC);
    sqlite3_bind_int(insert_pair, 4, mac_is_randomised(row.mac));
    sqlite3_bind_int(insert_pair, 5, listed);
    sqlite3_bind_text(insert_pair, 6, first, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_pair, 7, last, -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert_pair, 8, row.unwritten);
    if (sqlite3_step(insert_pair) != SQLITE_DONE) return false;
    disk_rows++;
    return true;
}

bool write_event(const char* kind, const char* mac, const char* ip, const char* other, time_t first,
                 long long count) {
    char when[TIME_TEXT_SIZE];
    time_text(first, when);
    sqlite3_reset(insert_event);
    sqlite3_bind_text(insert_event, 1, when, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert_event, 2, kind, -1, SQLITE_STATIC);
    auto text_or_null = [](int i, const char* text) {
        if (text != nullptr && text[0] != '\0')
            sqlite3_bind_text(insert_event, i, text, -1, SQLITE_STATIC);
        else
            sqlite3_bind_null(insert_event, i);
    };
    text_or_null(3, ip);
    text_or_null(4, mac);
    text_or_null(5, other);
    sqlite3_bind_int64(insert_event, 6, count);
    return sqlite3_step(insert_event) == SQLITE_DONE;
}

bool write_router(const router_row& r) {
    const row_texts t(r.mac, r.first_seen, r.last_seen);
    sqlite3_reset(upsert_router);
    sqlite3_bind_text(upsert_router, 1, t.mac, -1, SQLITE_STATIC);
    sqlite3_bind_text(upsert_router, 2, r.ip, -1, SQLITE_STATIC);
    sqlite3_bind_text(upsert_router, 3, t.first, -1, SQLITE_STATIC);
    sqlite3_bind_text(upsert_router, 4, t.last, -1, SQLITE_STATIC);
    return sqlite3_step(upsert_router) == SQLITE_DONE;
}

// Keeps the file within its caps, the longest unheard stations and the
// oldest events going first.
bool trim() {
    if (disk_rows > INVENTORY_MAX_STATIONS) {
        char sql[256];
        snprintf(sql, sizeof sql,
                 "DELETE FROM stations WHERE rowid IN (SELECT rowid FROM stations ORDER BY "
                 "last_seen LIMIT %lld)",
                 disk_rows - INVENTORY_MAX_STATIONS);
        if (!exec(sql)) return false;
        disk_rows = INVENTORY_MAX_STATIONS;
        if (!said.stations_capped) {
            said.stations_capped = true;
            fprintf(stderr, "%s holds %d station rows: the longest unheard go first\n",
                    INVENTORY_FILE, INVENTORY_MAX_STATIONS);
        }
    }
    sqlite3_reset(last_event_of);
    if (sqlite3_step(last_event_of) != SQLITE_ROW) return false;
    const long long last_event = sqlite3_column_int64(last_event_of, 0);
    sqlite3_reset(last_event_of);
    if (last_event > INVENTORY_MAX_EVENTS) {
        char sql[128];
        snprintf(sql, sizeof sql, "DELETE FROM events WHERE rowid <= %lld",
                 last_event - INVENTORY_MAX_EVENTS);
        if (!exec(sql)) return false;
        if (sqlite3_changes(db) > 0 && !said.events_capped) {
            said.events_capped = true;
            fprintf(stderr, "%s holds %d events: the oldest go first\n", INVENTORY_FILE,
                    INVENTORY_MAX_EVENTS);
        }
    }
    return true;
}

// One transaction with what changed; on any failure nothing is taken off
// the table, and the next write tries again.
void write_changes() {
    last_write_ms = monotonic_ms();
    if (db == nullptr) return;
    if (dirty_count == 0 && event_count == 0 && folded[0].count == 0) {
        bool any_router = false;
        for (int i = 0; i < router_count; i++) any_router = any_router || routers[i].dirty;
        if (!any_router) return;
    }
    const int taking = dirty_count < MAX_ROWS_PER_WRITE ? dirty_count : MAX_ROWS_PER_WRITE;
    const long long rows_before = disk_rows;
    bool ok = exec("BEGIN IMMEDIATE");
    for (int i = 0; ok && i < taking; i++) ok = write_pair(rows[dirty[dirty_count - 1 - i]]);
    for (int i = 0; ok && i < EVENT_SLOTS; i++) {
        const event_row& e = events[i];
        if (e.used) ok = write_event(e.kind, e.mac, e.ip, e.other_mac, e.first, e.count);
    }
    for (int i = 0; ok && i < FOLDED_KINDS && folded[i].count > 0; i++)
        ok = write_event(folded[i].kind, nullptr, nullptr, nullptr, folded[i].first,
                         folded[i].count);
    for (int i = 0; ok && i < router_count; i++)
        if (routers[i].dirty) ok = write_router(routers[i]);
    ok = ok && trim() && exec("COMMIT");
    if (!ok) {
        const int code = sqlite3_errcode(db);
        exec("ROLLBACK");
        disk_rows = rows_before;
        say_problem(code == SQLITE_BUSY || code == SQLITE_LOCKED ? "another process holds its lock"
                                                                 : sqlite3_errstr(code));
        return;
    }
    if (said.write_failed) {
        said.write_failed = false;
        fprintf(stderr, "%s is written again\n", INVENTORY_FILE);
    }
    all_rows_waiting = false;
    for (int i = 0; i < taking; i++) {
        pair_row& row = rows[dirty[--dirty_count]];
        row.flags &= static_cast<uint8_t>(~ROW_DIRTY);
        row.unwritten = 0;
    }
    memset(events, 0, sizeof(event_row) * EVENT_SLOTS);
    memset(folded, 0, sizeof folded);
    event_count = 0;
    for (int i = 0; i < router_count; i++) routers[i].dirty = false;
}

void note_router(const uint8_t* mac, time_t when) {
    router_row* r = nullptr;
    for (int i = 0; i < router_count && r == nullptr; i++)
        if (memcmp(routers[i].mac, mac, 6) == 0 && strcmp(routers[i].ip, current_ip) == 0)
            r = &routers[i];
    if (r == nullptr) {
        // Routers are few; past the table's rows the longest unheard is reused.
        if (router_count < ROUTERS) {
            r = &routers[router_count++];
        } else {
            r = &routers[0];
            for (router_row& other : routers)
                if (other.last_seen < r->last_seen) r = &other;
        }
        memcpy(r->mac, mac, 6);
        snprintf(r->ip, sizeof r->ip, "%s", current_ip);
        r->first_seen = when;
    }
    r->last_seen = when;
    r->dirty = true;
}

// A frame of the pair in row `r`.
int32_t* note_heard(int r, time_t when, bool listed) {
    pair_row& row = rows[r];
    row.last_seen = when;
    row.unwritten++;
    if ((row.flags & ROW_DIRTY) == 0) dirty[dirty_count++] = r;
    row.flags = static_cast<uint8_t>((row.flags & ~ROW_LISTED) | ROW_DIRTY | ROW_HEARD |
                                     (listed ? ROW_LISTED : 0));
    return &row.kept;
}

size_t mac_slot(const uint8_t* mac) {
    uint64_t value = 0;
    memcpy(&value, mac, 6);
    return static_cast<size_t>((value * 0x9E3779B97F4A7C15ull) >> 50);
}

}  // namespace

void inventory_open(const char* vendor_folder) {
    if (rows == nullptr) {
        rows = static_cast<pair_row*>(calloc(ROWS, sizeof(pair_row)));
        slots = static_cast<int32_t*>(calloc(SLOTS, sizeof(int32_t)));
        dirty = static_cast<int32_t*>(calloc(ROWS, sizeof(int32_t)));
        events = static_cast<event_row*>(calloc(EVENT_SLOTS, sizeof(event_row)));
        if (rows == nullptr || slots == nullptr || dirty == nullptr || events == nullptr) {
            free(rows), free(slots), free(dirty), free(events);
            rows = nullptr;
            fprintf(stderr, "Not enough memory for %s: stations are not recorded this run\n",
                    INVENTORY_FILE);
            return;
        }
    }
    memset(slots, 0, sizeof(int32_t) * SLOTS);
    memset(last_row_of_mac, 0, sizeof last_row_of_mac);
    memset(rows, 0, sizeof(pair_row) * ROWS);
    memset(events, 0, sizeof(event_row) * EVENT_SLOTS);
    memset(folded, 0, sizeof folded);
    rows_used = dirty_count = event_count = router_count = clock_hand = 0;
    all_rows_waiting = false;
    said = {};
    last_write_ms = monotonic_ms();
    if (load_vendors(vendor_folder) == 0) {
        fprintf(stderr,
                "No vendor registries in %s (Debian's package ieee-data): stations are "
                "recorded without their maker\n",
                vendor_folder);
    }
    if (!create_file() ||
        sqlite3_open_v2(INVENTORY_FILE, &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_FULLMUTEX,
                        nullptr) != SQLITE_OK) {
        const char* why = db != nullptr ? sqlite3_errmsg(db) : strerror(errno);
        fprintf(stderr, "Cannot open %s (%s): stations are not recorded this run\n", INVENTORY_FILE,
                why);
        if (db != nullptr) close_db();
        return;
    }
    sqlite3_busy_timeout(db, INVENTORY_LOCK_WAIT_MS);
    // WAL: readers never stop the watcher, nor it them; a crash loses at most
    // the transaction under way.
    sqlite3_stmt* count = nullptr;
    const bool ready =
        exec("PRAGMA journal_mode = WAL") && exec("PRAGMA synchronous = NORMAL") &&
        set_up_schema() &&
        prepare(
            "UPDATE stations SET listed = ?3, last_seen = max(last_seen, ?4),"
            " frames = frames + ?5 WHERE mac = ?1 AND ip = ?2",
            &update_pair) &&
        prepare(
            "INSERT INTO stations (mac, ip, vendor, randomised, listed, first_seen,"
            " last_seen, frames) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
            &insert_pair) &&
        prepare(
            "INSERT INTO events (time, kind, ip, mac, other_mac, count)"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
            &insert_event) &&
        prepare(
            "INSERT INTO routers (mac, ip, first_seen, last_seen) VALUES (?1, ?2, ?3, ?4)"
            " ON CONFLICT (mac, ip) DO UPDATE SET"
            " last_seen = max(last_seen, excluded.last_seen)",
            &upsert_router) &&
        prepare("SELECT min(first_seen) FROM stations WHERE mac = ?1", &first_seen_of) &&
        prepare("SELECT ifnull(max(rowid), 0) FROM events", &last_event_of) &&
        prepare(
            "SELECT ip FROM stations WHERE mac = ?1 AND ip <> ?2"
            " ORDER BY last_seen DESC LIMIT 5",
            &other_ips_of) &&
        prepare("SELECT count(*) FROM stations", &count) && sqlite3_step(count) == SQLITE_ROW;
    if (ready) disk_rows = sqlite3_column_int64(count, 0);
    sqlite3_finalize(count);
    if (!ready) {
        fprintf(stderr, "Cannot use %s (%s): stations are not recorded this run\n", INVENTORY_FILE,
                sqlite3_errmsg(db));
        close_db();
    }
}

int32_t* inventory_note_frame(const uint8_t* mac, time_t when, bool listed) {
    if (db == nullptr) return nullptr;
    // The row this MAC's last frame found, when it holds this pair: no
    // search through the slots, whose read is a cache miss of its own on a
    // busy segment.
    int32_t& guess = last_row_of_mac[mac_slot(mac)];
    if (guess > 0) {
        pair_row& row = rows[guess - 1];
        if ((row.flags & ROW_USED) != 0 && memcmp(row.mac, mac, 6) == 0 &&
            strcmp(row.ip, current_ip) == 0) {
            return note_heard(guess - 1, when, listed);
        }
    }
    const uint32_t hash = hash_pair(mac, current_ip);
    int s = find_slot(mac, current_ip, hash);
    if (slots[s] == 0) {
        const int r = take_row();
        pair_row& row = rows[r];
        const bool was_dirty = (row.flags & ROW_USED) != 0 && (row.flags & ROW_DIRTY) != 0;
        memcpy(row.mac, mac, 6);
        snprintf(row.ip, sizeof row.ip, "%s", current_ip);
        row.hash = hash;
        row.first_seen = when;
        row.unwritten = 0;
        row.kept = 0;
        row.flags = ROW_USED | (was_dirty ? ROW_DIRTY : 0);
        // The eviction may have moved entries: the slot is looked for again.
        s = find_slot(mac, current_ip, hash);
        slots[s] = r + 1;
    }
    guess = slots[s];
    return note_heard(slots[s] - 1, when, listed);
}

void inventory_note_router(const uint8_t* mac, time_t when) {
    if (db != nullptr) note_router(mac, when);
}

void inventory_note_event(const char* kind, const char* mac, const char* ip,
                          const char* other_mac) {
    if (db == nullptr) return;
    const time_t now = time(nullptr);
    const char* other = other_mac != nullptr ? other_mac : "";
    uint32_t h = 2166136261u;
    for (const char* text : {kind, mac, ip, other}) {
        for (const char* p = text; *p != '\0'; p++) h = (h ^ static_cast<uint8_t>(*p)) * 16777619u;
    }
    for (int i = 0, s = static_cast<int>(h & (EVENT_SLOTS - 1)); i < EVENT_SLOTS;
         i++, s = (s + 1) & (EVENT_SLOTS - 1)) {
        event_row& e = events[s];
        if (e.used && strcmp(e.kind, kind) == 0 && strcmp(e.mac, mac) == 0 &&
            strcmp(e.ip, ip) == 0 && strcmp(e.other_mac, other) == 0) {
            e.count++;
            return;
        }
        // Half full at most: beyond, distinct events fold into one row.
        if (!e.used && event_count < EVENT_SLOTS / 2) {
            e.used = true;
            snprintf(e.kind, sizeof e.kind, "%s", kind);
            snprintf(e.mac, sizeof e.mac, "%s", mac);
            snprintf(e.ip, sizeof e.ip, "%s", ip);
            snprintf(e.other_mac, sizeof e.other_mac, "%s", other);
            e.first = now;
            e.count = 1;
            event_count++;
            return;
        }
        if (!e.used) break;
    }
    for (folded_row& f : folded) {
        if (f.count == 0) {
            snprintf(f.kind, sizeof f.kind, "%s", kind);
            f.first = now;
        }
        if (strcmp(f.kind, kind) == 0) {
            f.count++;
            return;
        }
    }
}

void inventory_describe_current() {
    uint8_t mac[6];
    unsigned parsed[6];
    if (sscanf(current_mac, "%2x:%2x:%2x:%2x:%2x:%2x", &parsed[0], &parsed[1], &parsed[2],
               &parsed[3], &parsed[4], &parsed[5]) != 6) {
        current_vendor[0] = current_first_seen[0] = current_other_ips[0] = '\0';
        return;
    }
    for (int i = 0; i < 6; i++) mac[i] = static_cast<uint8_t>(parsed[i]);
    const time_t when = time(nullptr);
    const char* vendor = mac_is_randomised(mac) ? "randomised address" : vendor_of(mac);
    snprintf(current_vendor, sizeof current_vendor, "%s", vendor != nullptr ? vendor : "");
    current_other_ips[0] = '\0';
    if (db == nullptr) {
        time_text(when, current_first_seen);
        return;
    }
    // What the table holds of this MAC and has not written yet, then what the
    // file holds (written at most INVENTORY_FLUSH_MS ago).
    time_t first = when;
    size_t used = 0;
    int listed = 0;
    auto add_ip = [&](const char* ip) {
        if (listed == MAX_OTHER_IPS || strcmp(ip, current_ip) == 0) return;
        if (strstr(current_other_ips, ip) != nullptr) {
            // A longer address may hold this one's text: compare whole entries.
            for (const char* p = current_other_ips; (p = strstr(p, ip)) != nullptr; p++) {
                const bool starts = p == current_other_ips || p[-1] == ' ';
                const char after = p[strlen(ip)];
                if (starts && (after == '\0' || after == ',')) return;
            }
        }
        const int n = snprintf(current_other_ips + used, sizeof current_other_ips - used, "%s%s",
                               used > 0 ? ", " : "", ip);
        if (n < 0 || used + static_cast<size_t>(n) >= sizeof current_other_ips) {
            current_other_ips[used] = '\0';
            listed = MAX_OTHER_IPS;
            return;
        }
        used += static_cast<size_t>(n);
        listed++;
    };
    for (int r = 0; r < rows_used; r++) {
        const pair_row& row = rows[r];
        if ((row.flags & ROW_USED) == 0 || memcmp(row.mac, mac, 6) != 0) continue;
        if (row.first_seen < first) first = row.first_seen;
        add_ip(row.ip);
    }
    time_text(first, current_first_seen);
    // What the file holds of this MAC: written at most INVENTORY_FLUSH_MS ago.
    char text[MAC_TEXT_SIZE];
    mac_text(mac, text);
    sqlite3_reset(first_seen_of);
    sqlite3_bind_text(first_seen_of, 1, text, -1, SQLITE_STATIC);
    if (sqlite3_step(first_seen_of) == SQLITE_ROW &&
        sqlite3_column_type(first_seen_of, 0) == SQLITE_TEXT) {
        const char* first_on_file =
            reinterpret_cast<const char*>(sqlite3_column_text(first_seen_of, 0));
        if (strcmp(first_on_file, current_first_seen) < 0)
            snprintf(current_first_seen, sizeof current_first_seen, "%s", first_on_file);
    }
    sqlite3_reset(first_seen_of);
    sqlite3_reset(other_ips_of);
    sqlite3_bind_text(other_ips_of, 1, text, -1, SQLITE_STATIC);
    sqlite3_bind_text(other_ips_of, 2, current_ip, -1, SQLITE_STATIC);
    while (sqlite3_step(other_ips_of) == SQLITE_ROW)
        add_ip(reinterpret_cast<const char*>(sqlite3_column_text(other_ips_of, 0)));
    sqlite3_reset(other_ips_of);
}

void inventory_write_now() {
    write_changes();
}

void inventory_flush_if_due() {
    if (monotonic_ms() - last_write_ms >= INVENTORY_FLUSH_MS) write_changes();
}

void inventory_close() {
    // What a flood left waiting goes out in as many writes as it takes.
    int tries = 0;
    do {
        write_changes();
    } while (db != nullptr && dirty_count > 0 && !said.write_failed && ++tries < 64);
    if (db != nullptr) close_db();
}

int inventory_known_routers(uint8_t (*macs)[6], int max) {
    if (db == nullptr) return 0;
    sqlite3_stmt* query = nullptr;
    int n = 0;
    if (prepare("SELECT DISTINCT mac FROM routers", &query)) {
        while (n < max && sqlite3_step(query) == SQLITE_ROW) {
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
            unsigned b[6];
            if (text == nullptr || sscanf(text, "%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2],
                                          &b[3], &b[4], &b[5]) != 6) {
                continue;
            }
            for (int i = 0; i < 6; i++) macs[n][i] = static_cast<uint8_t>(b[i]);
            n++;
        }
    }
    sqlite3_finalize(query);
    return n;
}
