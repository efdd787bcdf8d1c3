// What systemd is told about the service (Type=notify): that it listens,
// that it still watches (the watchdog), and how it is doing (the status line
// of systemctl status). Outside systemd (no NOTIFY_SOCKET) nothing is sent;
// nothing sent here ever waits on a manager that does not read.
#pragma once

// The watcher listens: systemctl start returns.
void service_ready();

// The capture loop is alive; for WatchdogSec= in the unit.
void service_watchdog();

// The one line systemctl status shows under the unit's name.
void service_status(const char* text);
