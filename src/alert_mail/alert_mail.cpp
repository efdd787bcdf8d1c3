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

namespace {

// Hands one mail to the library, "<fourth line> <subject_tail>" with
// `body`, and says how it went; true when it went.
bool hand_over(const char* subject_tail, const char* body_text) {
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
    // A long fourth line is cut so that the tail (the IP text) always fits whole.
    size_t tail_len = strnlen(subject_tail, MAIL_TEXT_SIZE - 2);
    size_t len = copy_cut(subject, settings_lines[3], MAIL_TEXT_SIZE - 1 - 1 - tail_len);
    subject[len] = ' ';
    memcpy(subject + len + 1, subject_tail, tail_len);
    subject[len + 1 + tail_len] = '\0';
    copy_cut(body, body_text, BODY_SIZE - 1);

    mail_under_way = 1;
    const int sent = BSendMail(server, recipients, sender, subject, body, attachments, error_text);
    mail_under_way = 0;
    if (sent != 0) {
        counts.mails_sent++;
        report_line(LINE_MAIL_SENT, "send ok\n");
    } else {
        error_text[BSMTP_ERROR_TEXT_SIZE - 1] = '\0';
        counts.mails_failed++;
        report_line(LINE_MAIL_FAILED, "send error %s\n", error_text);
    }
    return sent != 0;
}

// Whether a mail about `key` is within its hold-down of `hold_ms`: then it
// is counted and said. `*held` gets the count of those held since its last
// mail.
bool hold_mail(const char* key, long long hold_ms, long long now_ms, int* held) {
    *held = 0;
    mail_hold_row* row = mail_hold_find(key);
    if (row == nullptr) return false;
    const long long ago_ms = now_ms - row->mailed_ms;
    if (ago_ms < hold_ms) {
        row->held++;
        counts.mails_held++;
        report_line(LINE_MAIL_HELD, "send held: last mail %lld s ago\n", ago_ms / 1000);
        return true;
    }
    *held = row->held;
    return false;
}

}  // namespace

int send_alert_mail() {
    // The hold-down, when the operator chose one: a station mailed about
    // within it gets its console and log lines, not another mail.
    int held = 0;
    const long long now_ms = mail_hold_minutes > 0 ? monotonic_ms() : 0;
    if (mail_hold_minutes > 0 &&
        hold_mail(current_mac, mail_hold_minutes * 60 * 1000LL, now_ms, &held)) {
        return 0;
    }

    char body[BODY_SIZE];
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

    // Only a mail that went starts a hold-down.
    if (hand_over(current_ip, body) && mail_hold_minutes > 0) mail_hold_mailed(current_mac, now_ms);
    return 0;
}

void send_report_mail(const char* key, const char* subject_tail, const char* body_text) {
    const int minutes = mail_hold_minutes > 0 ? mail_hold_minutes : REPORT_MAIL_HOLD_MINUTES;
    const long long now_ms = monotonic_ms();
    int held = 0;
    if (hold_mail(key, minutes * 60 * 1000LL, now_ms, &held)) return;
    char body[BODY_SIZE];
    int body_len = snprintf(body, sizeof body, "%s", body_text);
    if (held > 0 && body_len < BODY_SIZE) {
        snprintf(body + body_len, sizeof body - static_cast<size_t>(body_len),
                 "\n%d more held back since the previous mail", held);
    }
    if (hand_over(subject_tail, body)) mail_hold_mailed(key, now_ms);
}

void count_held_report(const char* key) {
    mail_hold_row* row = mail_hold_find(key);
    if (row != nullptr) row->held++;
}
