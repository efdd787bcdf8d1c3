// The console's lines as the systemd journal wants them. Off the journal a
// line goes to its stream byte for byte as always; when that stream is the
// journal (systemd names it in JOURNAL_STREAM), the line goes to the journal
// itself, with a priority, a MESSAGE_ID of its kind and, for a frame's
// line, the station's fields: journalctl -p warning lists the alerts, and
// journalctl STATION_MAC=... one station's history.
#pragma once

#include <cstdio>

enum line_kind {
    LINE_ALERT,         // "Alert :MAC IP", standard output
    LINE_MAIL_SENT,     // "send ok"
    LINE_MAIL_FAILED,   // "send error ..."
    LINE_MAIL_HELD,     // "send held: ..."
    LINE_LEARNED,       // "(NNN)MAC IP"
    LINE_DROPPED,       // "N frames were dropped ...", standard error
    LINE_SETUP_FAILED,  // a set-up failure, standard error
    LINE_CONFLICT,      // "Conflict :MAC IP held by MAC"
    LINE_MISMATCH,      // "Mismatch :MAC IP sent by MAC"
    LINE_ROUTER,        // "Router :MAC IP"
    LINE_MOVED,         // "Moved :MAC IP from MAC"
};

struct line_kind_info {
    const char* name;
    int priority;            // syslog priority
    const char* message_id;  // 32 hexadecimal digits, fixed for the kind
    bool per_frame;          // carries STATION_MAC and STATION_IP
    bool on_stdout;          // else standard error
};

// What the journal is told about a line of `kind`.
const line_kind_info& line_kind_of(line_kind kind);

// True when descriptor `fd` is the stream JOURNAL_STREAM names.
bool fd_is_journal(int fd);

// Looks once at start whether standard output and standard error are the
// journal (and the journal's socket is there to take entries).
void setup_journal_streams();

// The watched interface, for the INTERFACE field (set once it is chosen).
void journal_set_interface(const char* name);

// Formats like printf and writes the line of `kind`: to its stream as it
// stands, or to the journal (the text without its leading and trailing line
// ends as MESSAGE; the frame's texts current_mac and current_ip as
// STATION_MAC and STATION_IP for a frame's line; an alert's also with what
// the inventory knows, current_vendor and current_first_seen, as
// STATION_VENDOR and STATION_FIRST_SEEN).
void report_line(line_kind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));

// report_line for a line about another station than the frame's: `mac` and
// `ip` as STATION_MAC and STATION_IP, and `other_mac`, when not null, as
// OTHER_MAC.
void report_station_line(line_kind kind, const char* mac, const char* ip, const char* other_mac,
                         const char* format, ...) __attribute__((format(printf, 5, 6)));
