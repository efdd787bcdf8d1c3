// The settings file: four texts taken by line position, read once at start.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "alert_mail/alert_mail.h"
#include "platform/console.h"
#include "platform/journal.h"
#include "platform/text_file.h"
#include "quorvale_mon.h"

namespace {

// A refused line is shown only this far: the file may hold what is not for
// the journal's readers.
constexpr size_t SHOWN_LINE_BYTES = 16;

// Reads one line into `line` without its line end; its length, NUL bytes
// included, or -1 at the end of the file.
int read_line(text_file* file, char (&line)[LINE_BUFFER_SIZE]) {
    int len = text_read(line, sizeof line, file);
    if (len == 0) return -1;
    // A line longer than one read keeps its first part and loses the rest,
    // so that every later line keeps its position.
    if (line[len - 1] == '\n') {
        line[--len] = '\0';
    } else if (len == static_cast<int>(sizeof line) - 1) {
        text_skip_line(file);
    }
    return len;
}

// The hold-down in minutes: blanks around a whole number from 0 to a week;
// empty is 0. -1 for anything else, a NUL byte included.
int hold_minutes_of(const char* text, int len) {
    const char* end = text + len;
    while (text < end && (*text == ' ' || *text == '\t')) text++;
    long minutes = 0;
    for (; text < end && *text >= '0' && *text <= '9'; text++) {
        minutes = minutes * 10 + (*text - '0');
        if (minutes > MAIL_HOLD_MAX_MINUTES) return -1;
    }
    while (text < end && (*text == ' ' || *text == '\t')) text++;
    if (text != end) return -1;
    return static_cast<int>(minutes);
}

}  // namespace

int load_settings() {
    text_file file;
    if (!text_open(&file, SETTINGS_FILE, "r")) {
        // Missing settings are the original's silent default; a link that was
        // refused is no missing file, and mails with empty settings would hide it.
        if (file.open_error != TEXT_LINK_REFUSED) return -1;
        report_line(LINE_SETUP_FAILED, "Cannot open %s (%s)\n", SETTINGS_FILE,
                    text_open_error(&file));
        return SETTINGS_REFUSED;
    }

    char line[LINE_BUFFER_SIZE];
    int slot = 0;
    for (; slot < SETTINGS_LINE_COUNT && read_line(&file, line) >= 0; slot++) {
        memcpy(settings_lines[slot], line, strlen(line) + 1);
    }
    int len = slot == SETTINGS_LINE_COUNT ? read_line(&file, line) : -1;
    if (len >= 0) {
        mail_hold_minutes = hold_minutes_of(line, len);
        if (mail_hold_minutes < 0) {
            mail_hold_minutes = 0;
            text_close(&file);
            const size_t shown_len = std::min(static_cast<size_t>(len), SHOWN_LINE_BYTES);
            char shown[SHOWN_LINE_BYTES * 4 + 1];
            escape_bytes(line, shown_len, shown, sizeof shown);
            report_line(LINE_SETUP_FAILED,
                        "%s, line 5: \"%s%s\" is no mail hold-down; give a whole number of "
                        "minutes from 0 to %d, or nothing\n",
                        SETTINGS_FILE, shown, shown_len < static_cast<size_t>(len) ? "..." : "",
                        MAIL_HOLD_MAX_MINUTES);
            return SETTINGS_REFUSED;
        }
    }
    return text_close(&file);
}
