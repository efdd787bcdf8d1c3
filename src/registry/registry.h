// The station registry: the station table, its list file, learning and alerting.
#pragma once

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

// Empties the table, its count and its index, as at program start.
void registry_reset();
