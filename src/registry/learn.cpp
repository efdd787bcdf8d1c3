// Learn mode: every station not yet in the table is numbered, shown and
// appended to the list file.
#include <errno.h>

#include <cstdio>
#include <cstring>

#include "platform/text_file.h"
#include "quorvale_mon.h"
#include "registry/registry.h"

namespace {

// Each trouble is told once, so a flood cannot drown the console: a failed
// write once until a write works again, the others once per run.
bool table_full_reported;
bool write_failure_reported;
bool end_mark_reported;
bool open_failure_reported;

}  // namespace

int learn_station() {
    text_file list;
    if (!text_open(&list, STATION_LIST_FILE, "a")) {
        // Otherwise learn mode shows "listening on" and then silence: the
        // operator would take it for an empty segment.
        if (!open_failure_reported) {
            open_failure_reported = true;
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
        if (!table_full_reported) {
            table_full_reported = true;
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
        if (!end_mark_reported) {
            end_mark_reported = true;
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
    if (!text_printf(&list, "%s\n", current_mac)) {
        if (!write_failure_reported) {
            write_failure_reported = true;
            fprintf(stderr, "Cannot write %s (%s): %s is not learned yet\n", STATION_LIST_FILE,
                    strerror(errno), current_mac);
        }
        text_close(&list);
        return 0;
    }
    write_failure_reported = false;

    station_table_append(current_mac);
    printf("(%03d)%s %s\n", station_count, current_mac, current_ip);
    text_close(&list);
    return 0;
}
