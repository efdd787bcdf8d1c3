// The station table: loaded from the list file at start, searched per frame.
#include <cstdio>
#include <cstring>

#include "platform/console.h"
#include "platform/journal.h"
#include "platform/text_file.h"
#include "quorvale_mon.h"
#include "registry/registry.h"
#include "registry/station_index.h"
#include "texts/console_texts.h"

int station_table_append(const char* value) {
    station_entry& row = station_table[++station_count];
    if (strlen(value) <= static_cast<size_t>(MAC_TEXT_LEN)) {
        strcpy(row.mac, value);
    } else {
        row.mac[0] = '\0';
    }
    station_index_add(station_count);
    return station_count;
}

void registry_reset() {
    memset(station_table, 0, sizeof station_table);
    station_count = 0;  // the memset has cleared the table, not the count
    station_index_clear();
    notices = registry_notices{};
}

bool append_line(text_file* file, const char* name, const char* line, bool* held, bool* said) {
    // Found held last time: the next line does not wait for it again.
    if (*held) file->lock_wait_ms = 0;
    bool written = text_printf(file, "%s\n", line);
    *held = file->written_unlocked;
    if (*held && !*said) {
        *said = true;
        fprintf(stderr, "Another process holds the lock on %s: lines are written without it\n",
                name);
    }
    return written;
}

int load_station_list() {
    text_file file;
    if (!text_open(&file, STATION_LIST_FILE, "r")) {
        // A refused link is no missing list: watching without the list would
        // report or learn every station, with no word why.
        if (file.open_error != TEXT_LINK_REFUSED) return -1;
        report_line(LINE_SETUP_FAILED, "Cannot open %s (%s)\n", STATION_LIST_FILE,
                    text_open_error(&file));
        return STATION_LIST_REFUSED;
    }

    char value[LINE_BUFFER_SIZE];
    int not_loaded = 0;
    while (text_gets(value, sizeof value, &file) != nullptr) {
        if (station_count >= STATION_CAPACITY) {
            not_loaded++;
            continue;
        }
        strip_line_end(value);
        // The original marks a loaded row "none" and never reads it; kept on
        // purpose, so that the table holds what it always held.
        strcpy(station_table[station_table_append(value)].ip, "none");
    }
    // Two lists joined, an old editor's end mark: the stations behind it would
    // be learned again or reported at every start, with no word why.
    text_end_mark mark;
    bool stopped_early = text_read_stopped_early(&file, &mark);
    text_close(&file);

    if (stopped_early) {
        fprintf(stderr,
                "%s: a Ctrl-Z (end-of-file mark) on line %lld ends the reading; %lld %s not "
                "read\n",
                STATION_LIST_FILE, mark.line, mark.hidden,
                mark.hidden == 1 ? "byte after it was" : "bytes after it were");
    }
    if (not_loaded > 0) {
        fprintf(stderr,
                "%s holds more stations than the table's %d rows: the last %d values were "
                "not loaded\n",
                STATION_LIST_FILE, STATION_CAPACITY, not_loaded);
    }
    return console_printf(TEXT_LIST_COUNT, station_count);
}

bool station_known(const char* mac) {
    return station_index_lookup(mac);
}
