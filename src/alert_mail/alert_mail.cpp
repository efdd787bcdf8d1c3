// One alert mail per alert, handed to the mail-sending library.
#include "alert_mail/alert_mail.h"

#include <cstdio>
#include <cstring>

#include "alert_mail/mail_hold.h"
#include "bsmtp.h"
#include "platform/clock.h"
#include "platform/journal.h"
#include "quorvale_mon.h"

namespace {

constexpr int MAIL_TEXT_SIZE = 128;
constexpr int BODY_SIZE = 1024;

// Copies `text` cut to at most `max_len` characters; returns the length copied.
size_t copy_cut(char* out, const char* text, size_t max_len) {
    size_t len = strnlen(text, max_len);
    memcpy(out, text, len);
    out[len] = '\0';
    return len;
}

}  // namespace

int send_alert_mail() {
    // The hold-down, when the operator chose one: a station mailed about
    // within it gets its console and log lines, not another mail.
    int held = 0;
    const long long now_ms = mail_hold_minutes > 0 ? monotonic_ms() : 0;
    if (mail_hold_minutes > 0) {
        mail_hold_row* row = mail_hold_find(current_mac);
        if (row != nullptr) {
            const long long ago_ms = now_ms - row->mailed_ms;
            if (ago_ms < mail_hold_minutes * 60 * 1000LL) {
                row->held++;
                counts.mails_held++;
                report_line(LINE_MAIL_HELD, "send held: last mail %lld s ago\n", ago_ms / 1000);
                return 0;
            }
            held = row->held;
        }
    }

    char attachments[1] = "";
    char server[MAIL_TEXT_SIZE];
    char recipients[MAIL_TEXT_SIZE];
    char sender[MAIL_TEXT_SIZE];
    char subject[MAIL_TEXT_SIZE];
    char body[BODY_SIZE];
    // Cleared, so a failure the library does not explain prints no stale bytes.
    char error_text[BSMTP_ERROR_TEXT_SIZE] = "";

    copy_cut(server, settings_lines[0], MAIL_TEXT_SIZE - 1);
    copy_cut(recipients, settings_lines[1], MAIL_TEXT_SIZE - 1);
    copy_cut(sender, settings_lines[2], MAIL_TEXT_SIZE - 1);

    // "<fourth line> <IP text>": a long fourth line is cut so that the IP text
    // always fits whole.
    size_t ip_len = strlen(current_ip);
    size_t len = copy_cut(subject, settings_lines[3], MAIL_TEXT_SIZE - 1 - 1 - ip_len);
    subject[len] = ' ';
    memcpy(subject + len + 1, current_ip, ip_len + 1);

    int body_len = snprintf(body, sizeof body, "%s %s", current_mac, current_ip);
    if (held > 0) {
        body_len += snprintf(body + body_len, sizeof body - static_cast<size_t>(body_len),
                             "\n%d %s for this station held since the previous mail", held,
                             held == 1 ? "alert" : "alerts");
    }
    // What the inventory knows of the station, after the lines above, once
    // it has described it.
    if (current_first_seen[0] != '\0')
        snprintf(body + body_len, sizeof body - static_cast<size_t>(body_len),
                 "\nVendor: %s\nFirst seen: %s UTC\nOther addresses lately: %s",
                 current_vendor[0] != '\0' ? current_vendor : "unknown", current_first_seen,
                 current_other_ips[0] != '\0' ? current_other_ips : "none");

    mail_under_way = 1;
    const int sent = BSendMail(server, recipients, sender, subject, body, attachments, error_text);
    mail_under_way = 0;
    if (sent != 0) {
        // Only a mail that went starts a hold-down.
        if (mail_hold_minutes > 0) mail_hold_mailed(current_mac, now_ms);
        counts.mails_sent++;
        report_line(LINE_MAIL_SENT, "send ok\n");
    } else {
        error_text[BSMTP_ERROR_TEXT_SIZE - 1] = '\0';
        counts.mails_failed++;
        report_line(LINE_MAIL_FAILED, "send error %s\n", error_text);
    }
    return 0;
}
