// The mail alert: the settings file and the alert mail.
#pragma once

// What load_settings returns when it refused the settings (a bad fifth
// line, or a link another user could have planted), having said why on
// standard error: start-up ends there.
constexpr int SETTINGS_REFUSED = -2;

// Reads the settings file: the four mail lines and the optional hold-down.
// -1 when it cannot be opened (nothing said), SETTINGS_REFUSED, or the
// status of closing it.
int load_settings();
int send_alert_mail();
