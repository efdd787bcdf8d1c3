// Learn mode: every station not yet in the table is numbered, shown and
// appended to the list file.
#include <errno.h>

#include <cstdio>
#include <cstring>

#include "platform/journal.h"
#include "platform/text_file.h"
#include "quorvale_mon.h"
#include "registry/registry.h"

int learn_station() {
    text_file list;
    if (!text_open(&list, STATION_LIST_FILE, "a")) {
        // Otherwise learn mode shows "listening on" and then silence: the
        // operator would take it for an empty segment.
        if (!notices.list_open_failure) {
            notices.list_open_failure = true;
            fprintf(stderr,
                    "Cannot open %s (%s): new stations are not learned until it can be "
                    "written\n",
                    STATION_LIST_FILE, text_open_error(&list));
        }
        return -1;
    }

    if (station_known(current_mac)) {
        text_close(&list);
        return 0;
    }

    if (station_count >= STATION_CAPACITY) {
        if (!notices.table_full) {
            notices.table_full = true;
            fprintf(stderr,
                    "The station table is full (%d stations): %s and every later new station "
                    "are not learned\n",
                    STATION_CAPACITY, current_mac);
        }
        text_close(&list);
        return 0;
    }

    // A line appended behind a Ctrl-Z would not be read at the next start; the
    // bytes behind it are the operator's to sort out, so nothing is cut.
    text_end_mark mark;
    if (text_append_hidden(&list, &mark)) {
        if (!notices.list_end_mark) {
            notices.list_end_mark = true;
            fprintf(stderr,
                    "%s: a Ctrl-Z (end-of-file mark) on line %lld hides %lld %s after it: "
                    "%s and every later new station are not learned until the mark is removed\n",
                    STATION_LIST_FILE, mark.line, mark.hidden, mark.hidden == 1 ? "byte" : "bytes",
                    current_mac);
        }
        text_close(&list);
        return 0;
    }

    // Written to the file before it enters the table: a station that cannot be
    // recorded stays new and is learned from a later frame, instead of being
    // shown as learned and missing at the next start.
    if (!append_line(&list, STATION_LIST_FILE, current_mac, &notices.list_lock_held,
                     &notices.list_lock_said)) {
        if (!notices.list_write_failure) {
            notices.list_write_failure = true;
            fprintf(stderr, "Cannot write %s (%s): %s is not learned yet\n", STATION_LIST_FILE,
                    strerror(errno), current_mac);
        }
        text_close(&list);
        return 0;
    }
    notices.list_write_failure = false;

    station_table_append(current_mac);
    counts.learned++;
    report_line(LINE_LEARNED, "(%03d)%s %s\n", station_count, current_mac, current_ip);
    text_close(&list);
    return 0;
}
