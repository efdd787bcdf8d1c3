// The station registry: the station table, its list file, learning and alerting.
#pragma once

#include "platform/text_file.h"

// What load_station_list gives when the list is a link it would not follow
// (said on standard error); the start ends on it.
constexpr int STATION_LIST_REFUSED = -2;

int load_station_list();
int learn_station();
void check_station();

// Called after every alert when set: the capture loop looks at the kernel's
// drop count then, since a mail may have held it up. Null without a capture.
inline void (*after_alert)();

// True when the MAC text `mac` (17 characters) equals the mac of a row in use.
bool station_known(const char* mac);

// Fills the next row's mac with `value` and returns the row. A value longer
// than a MAC text leaves the mac empty: it could never match anyway. The
// caller checks that a row is left.
int station_table_append(const char* value);

// What the registry has told the operator once this run, so that a flood
// cannot drown the console; and which files another process was last found
// holding the lock of, so that it costs the wait only once.
struct registry_notices {
    bool list_open_failure;
    bool list_write_failure;  // said again once a write has worked
    bool list_end_mark;
    bool table_full;
    bool list_lock_held;
    bool alert_log_lock_held;
    bool list_lock_said;
    bool alert_log_lock_said;
};
inline registry_notices notices;

// Empties the table, its count, its index and the notices, as at program
// start.
void registry_reset();

// Appends `line` (one text and its LF) to the open `file`, whose name is
// `name`, saying once a run when another process holds its lock. `held` and
// `said` are the file's flags in `notices`.
bool append_line(text_file* file, const char* name, const char* line, bool* held, bool* said);
