// Entry of the watcher: one option picks the road, then start-up hands over to
// the capture loop.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alert_mail/alert_mail.h"
#include "bindings/sharing.h"
#include "capture/capture.h"
#include "platform/console.h"
#include "platform/journal.h"
#include "quorvale_mon.h"
#include "registry/registry.h"
#include "texts/console_texts.h"

[[noreturn]] void print_usage();

void print_usage() {
    // The first text ends in a line end of its own: the empty line after it
    // is the original's, kept on purpose (so are the banners' below).
    console_printf("%s\n", TEXT_USAGE_1);
    console_printf("%s\n", TEXT_USAGE_2);
    console_printf("%s\n", TEXT_USAGE_3);
    console_printf("%s\n", TEXT_USAGE_4);
    console_printf("%s\n", TEXT_USAGE_5);
    console_printf("%s\n", TEXT_USAGE_6);
    exit(EXIT_USAGE);
}

int main(int argc, char** argv) {
    open_missing_standard_descriptors();
    setup_console_streams();
    setup_console_charset();
    setup_journal_streams();

    run_mode = MODE_NONE;
    if (argc == 2) {
        if (strcmp(argv[1], "-m") == 0) run_mode = MODE_LEARN;
        if (strcmp(argv[1], "-a") == 0) run_mode = MODE_ALERT;
        if (strcmp(argv[1], "-i") == 0) run_mode = MODE_EDIT_SETTINGS;
        if (strcmp(argv[1], "-l") == 0) run_mode = MODE_EDIT_LIST;
    }

    if (run_mode == MODE_LEARN) console_printf("%s\n", TEXT_LEARN_BANNER);
    if (run_mode == MODE_ALERT) console_printf("%s\n", TEXT_ALERT_BANNER);
    // An editor that never started is no edit done: a script must not take
    // it for one.
    if (run_mode == MODE_EDIT_SETTINGS)
        exit(run_editor(SETTINGS_FILE) ? EXIT_EDITOR_DONE : EXIT_NO_EDITOR);
    if (run_mode == MODE_EDIT_LIST)
        exit(run_editor(STATION_LIST_FILE) ? EXIT_EDITOR_DONE : EXIT_NO_EDITOR);
    if (run_mode == MODE_NONE) print_usage();

    // A hold-down the operator wrote wrongly must not quietly mail every
    // alert, nor quietly hold them: the start ends, like any set-up failure.
    if (load_settings() == SETTINGS_REFUSED) return EXIT_SETUP_FAILED;
    // Already 0 at start: set once more as the original does, on purpose, so
    // that start-up reads as it always has.
    station_count = 0;
    if (load_station_list() == STATION_LIST_REFUSED) return EXIT_SETUP_FAILED;
    if (sharing_load(SHARING_FILE) < 0) return EXIT_SETUP_FAILED;
    return run_capture();
}
