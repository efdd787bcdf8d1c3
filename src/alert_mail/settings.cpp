// The settings file: four texts taken by line position, read once at start.
#include <cstdio>
#include <cstring>

#include "alert_mail/alert_mail.h"
#include "platform/console.h"
#include "platform/journal.h"
#include "platform/text_file.h"
#include "quorvale_mon.h"

namespace {

// Reads one line into `line`; false at the end of the file.
bool read_line(text_file* file, char (&line)[LINE_BUFFER_SIZE]) {
    // Stays as set unless the read fills the whole buffer, which tells a
    // full read apart even when the line holds a NUL byte.
    line[sizeof line - 1] = '\x01';
    if (text_gets(line, sizeof line, file) == nullptr) return false;
    // A line longer than one read keeps its first part and loses the rest,
    // so that every later line keeps its position.
    bool filled = line[sizeof line - 1] == '\0';
    if (filled && line[sizeof line - 2] != '\n') text_skip_line(file);
    strip_line_end(line);
    return true;
}

// The hold-down in minutes: blanks around a whole number from 0 to a week;
// empty is 0. -1 for anything else.
int hold_minutes_of(const char* text) {
    while (*text == ' ' || *text == '\t') text++;
    long minutes = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        minutes = minutes * 10 + (*text - '0');
        if (minutes > MAIL_HOLD_MAX_MINUTES) return -1;
    }
    while (*text == ' ' || *text == '\t') text++;
    if (*text != '\0') return -1;
    return static_cast<int>(minutes);
}

}  // namespace

int load_settings() {
    text_file file;
    if (!text_open(&file, SETTINGS_FILE, "r")) return -1;

    char line[LINE_BUFFER_SIZE];
    int slot = 0;
    for (; slot < SETTINGS_LINE_COUNT && read_line(&file, line); slot++) {
        memcpy(settings_lines[slot], line, strlen(line) + 1);
    }
    if (slot == SETTINGS_LINE_COUNT && read_line(&file, line)) {
        mail_hold_minutes = hold_minutes_of(line);
        if (mail_hold_minutes < 0) {
            mail_hold_minutes = 0;
            text_close(&file);
            char shown[LINE_BUFFER_SIZE];
            escape_text(line, shown, sizeof shown);
            report_line(LINE_SETUP_FAILED,
                        "%s, line 5: \"%s\" is no mail hold-down; give a whole number of minutes "
                        "from 0 to %d, or nothing\n",
                        SETTINGS_FILE, shown, MAIL_HOLD_MAX_MINUTES);
            return SETTINGS_REFUSED;
        }
    }
    return text_close(&file);
}
