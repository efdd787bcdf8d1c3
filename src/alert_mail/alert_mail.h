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

// The hold-down of reports about an address taken or spoofed when the fifth
// settings line gives none: a mail for every frame of an attack would bury
// the recipients.
constexpr int REPORT_MAIL_HOLD_MINUTES = 10;

// Mails a report about an address: "<fourth line> <subject_tail>" with
// `body`, at most once per hold-down for each `key` (its kind, address and
// MACs); the mail after a hold-down says how many it held back.
void send_report_mail(const char* key, const char* subject_tail, const char* body);

// A report about `key` that no line showed (the per-address limit): the next
// mail counts it among those held back, when a hold-down runs.
void count_held_report(const char* key);
