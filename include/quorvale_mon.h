// State shared by the watcher's subsystems, and the names they share. Each
// subsystem declares its own functions in its own folder (capture/capture.h,
// registry/registry.h, alert_mail/alert_mail.h).
//
// Everything here lives for the whole run, is zero-filled at start and is
// touched from one thread only.
#pragma once

#include <csignal>
#include <cstdint>

enum {
    MODE_NONE = 0,
    MODE_LEARN = 1,
    MODE_ALERT = 2,
    MODE_EDIT_SETTINGS = 3,
    MODE_EDIT_LIST = 4,
};

// The process's exit statuses. A set-up failure is -1 as on Windows, where
// the operator's scripts see 0xFFFFFFFF; Linux reports it as 255.
enum {
    EXIT_CAPTURE_ENDED = 0,
    EXIT_EDITOR_DONE = 0,
    EXIT_NO_ADAPTER_LIST = 1,
    EXIT_USAGE = 8,
    // The answer to the prompt holds a '/', which no interface name does: an
    // instance named without systemd-escape. The unit does not restart on it.
    EXIT_NOT_AN_INTERFACE = 78,
    // No editor could be started for -i or -l: the shell's "not found".
    EXIT_NO_EDITOR = 127,
    EXIT_SETUP_FAILED = -1,
};

// "XX:XX:XX:XX:XX:XX" and its NUL.
constexpr int MAC_TEXT_LEN = 17;
constexpr int MAC_TEXT_SIZE = MAC_TEXT_LEN + 1;
// The longest IP text and its NUL: an IPv6 address in its RFC 5952 form,
// "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255" at the most (INET6_ADDRSTRLEN).
constexpr int IP_TEXT_SIZE = 46;
// The table's own IP field: "none" for a loaded row, empty for a learned one;
// it never holds a frame's IP text.
constexpr int STATION_IP_FIELD_SIZE = 16;

// Row 0 is never filled, so rows 1 to STATION_TABLE_ROWS - 1 hold stations.
constexpr int STATION_TABLE_ROWS = 4048;
constexpr int STATION_CAPACITY = STATION_TABLE_ROWS - 1;

constexpr int SETTINGS_LINE_COUNT = 4;
constexpr int SETTINGS_LINE_SIZE = 128;
// The optional fifth settings line: minutes during which further alerts for
// a station just mailed about are not mailed. 0, the default, mails every
// alert; at most a week.
constexpr int MAIL_HOLD_MAX_MINUTES = 7 * 24 * 60;

// One read of a list or settings line: at most 127 characters and the NUL.
constexpr int LINE_BUFFER_SIZE = 128;

constexpr const char* STATION_LIST_FILE = "mac_list.txt";
constexpr const char* ALERT_LOG_FILE = "mac_alert.txt";
constexpr const char* SETTINGS_FILE = "quorvale_mon.ini";

struct station_entry {
    char mac[MAC_TEXT_SIZE];
    char ip[STATION_IP_FIELD_SIZE];
};

inline int run_mode;
inline station_entry station_table[STATION_TABLE_ROWS];
inline int32_t station_count;
inline char current_mac[MAC_TEXT_SIZE];
inline char current_ip[IP_TEXT_SIZE];
inline char settings_lines[SETTINGS_LINE_COUNT][SETTINGS_LINE_SIZE];

// What the inventory knows of the frame's station, written for an alert:
// its maker ("randomised address" for a locally administered MAC, empty
// when unknown), when it was first heard ("YYYY-MM-DD HH:MM:SS", UTC) and
// the other addresses it used lately ("10.0.0.7, fe80::7", or empty).
constexpr int VENDOR_TEXT_SIZE = 128;
constexpr int TIME_TEXT_SIZE = 20;
constexpr int OTHER_IPS_SIZE = 256;
inline char current_vendor[VENDOR_TEXT_SIZE];
inline char current_first_seen[TIME_TEXT_SIZE];
inline char current_other_ips[OTHER_IPS_SIZE];
inline int mail_hold_minutes;

// How the run is going, for the service's status line.
struct watch_counts {
    long long frames;  // handed to packet_handler
    long long strangers;
    long long learned;
    long long mails_sent;
    long long mails_failed;
    long long mails_held;
    long long dropped;  // by the kernel, while the watcher was busy
    long long conflicts;
    long long mismatches;
    long long rogue_routers;  // advertisements from routers not known
};
inline watch_counts counts;

// Set while an alert's mail is under way, which may take 31 s: a stop signal
// then ends the watcher at once, as it always did, rather than after the
// mail (the inventory loses at most its last unwritten seconds).
inline volatile sig_atomic_t mail_under_way;
