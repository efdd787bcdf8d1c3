// Every station the watcher hears, kept in stations.db (SQLite 3, WAL) in
// the working folder, in both watching modes: each MAC and IP pair with its
// maker, first and last time heard and frame count; what was reported
// (events); which stations sent router advertisements. Frames only touch a
// table in memory; it goes to the file in one transaction at most every
// INVENTORY_FLUSH_MS and at the end, so a reader sees a new station within
// seconds and a file that is locked, full or read-only never holds the
// watching back. Problems are said once, and the rows wait for the next try.
#pragma once

#include <cstdint>
#include <ctime>

constexpr const char* INVENTORY_FILE = "stations.db";
// The schema's version (PRAGMA user_version): a later version upgrades the
// file in place from it.
constexpr int INVENTORY_SCHEMA_VERSION = 1;
// Station pairs and events the file keeps at most; the oldest go first.
constexpr int INVENTORY_MAX_STATIONS = 100000;
constexpr int INVENTORY_MAX_EVENTS = 100000;
// How often what changed is written, and how long a write waits for another
// process's lock on the file.
constexpr int INVENTORY_FLUSH_MS = 2000;
constexpr int INVENTORY_LOCK_WAIT_MS = 100;

// Opens or creates the file (mode 0640 less the umask; a symbolic link is
// refused) and reads the vendor registries. Without the file the watching
// goes on; what went wrong is said on standard error.
void inventory_open(const char* vendor_folder);

// The frame in hand: the Ethernet source `mac` (6 bytes) with current_ip,
// heard at `when`; `listed` when the station list holds it. Returns a number
// the caller may keep with the pair (0 for a pair new to the table) until the
// table forgets it, or null without the inventory.
int32_t* inventory_note_frame(const uint8_t* mac, time_t when, bool listed);

// The frame in hand, from `mac` at `when`, is an advertisement of a router
// known on the segment.
void inventory_note_router(const uint8_t* mac, time_t when);

// Something reported ("stranger", "conflict", ...) about the station `mac`
// at `ip` (texts), with the other station's MAC text where there is one.
// Repeats until the next write become one row with their count.
void inventory_note_event(const char* kind, const char* mac, const char* ip, const char* other_mac);

// The MACs that advertised as routers on this segment in earlier runs, at
// most `max` of them into `macs`; how many.
int inventory_known_routers(uint8_t (*macs)[6], int max);

// What the inventory knows of the frame's station (current_mac), for an
// alert: fills current_vendor, current_first_seen and current_other_ips.
void inventory_describe_current();

// Writes what changed now, in one transaction (a flood's backlog in parts).
void inventory_write_now();

// Writes what changed when the last write is INVENTORY_FLUSH_MS old; cheap
// otherwise.
void inventory_flush_if_due();

// Writes what is left and closes the file.
void inventory_close();
