// Alert mode: every frame from a station missing from the table raises a
// complete alert.
#include <errno.h>

#include <cstdio>
#include <cstring>

#include "alert_mail/alert_mail.h"
#include "inventory/inventory.h"
#include "platform/journal.h"
#include "platform/text_file.h"
#include "quorvale_mon.h"
#include "registry/registry.h"

namespace {

// A log line that cannot be kept is said on standard error rather than lost
// in silence.
void append_to_alert_log() {
    text_file log;
    if (!text_open(&log, ALERT_LOG_FILE, "a")) {
        fprintf(stderr, "Cannot open %s (%s): alert %s %s not logged\n", ALERT_LOG_FILE,
                text_open_error(&log), current_mac, current_ip);
        return;
    }
    char line[MAC_TEXT_SIZE + IP_TEXT_SIZE];
    snprintf(line, sizeof line, "%s %s", current_mac, current_ip);
    if (!append_line(&log, ALERT_LOG_FILE, line, &notices.alert_log_lock_held,
                     &notices.alert_log_lock_said)) {
        fprintf(stderr, "Cannot write %s (%s): alert %s %s not logged\n", ALERT_LOG_FILE,
                strerror(errno), current_mac, current_ip);
    }
    text_close(&log);
}

}  // namespace

void check_station() {
    if (station_known(current_mac)) return;

    counts.strangers++;
    inventory_describe_current();
    report_line(LINE_ALERT, "Alert :%s %s\n", current_mac, current_ip);
    inventory_note_event("stranger", current_mac, current_ip, nullptr);
    // Logged before the mail: a mail can take 30 s, and a watcher stopped
    // meanwhile (systemctl stop) must not lose the alert's record.
    append_to_alert_log();
    send_alert_mail();

    if (after_alert != nullptr) after_alert();
}
