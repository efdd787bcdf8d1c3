/*
 * Puts the watcher's process-wide state back to its start values and fills settings and frame
 * texts directly, for tests that call the watcher inside the test process. SetUp enters the test's
 * own folder first and resets the state afterwards, so the file loading done during the reset
 * works on that fresh folder.
 */
#include "watcher_state.h"

#include <cstdio>
#include <cstring>

#include "alert_mail/mail_hold.h"
#include "bindings/address_watch.h"
#include "bindings/sharing.h"
#include "quorvale_mon.h"
#include "registry/registry.h"

void reset_watcher_state() {
    registry_reset();
    run_mode = MODE_NONE;
    memset(current_mac, 0, sizeof current_mac);
    memset(current_ip, 0, sizeof current_ip);
    memset(current_vendor, 0, sizeof current_vendor);
    memset(current_first_seen, 0, sizeof current_first_seen);
    memset(current_other_ips, 0, sizeof current_other_ips);
    memset(settings_lines, 0, sizeof settings_lines);
    mail_hold_minutes = 0;
    mail_hold_reset();
    counts = watch_counts{};
    // The working folder is fresh: no sharing file, no routers known.
    sharing_load(SHARING_FILE);
    address_watch_open();
}

void set_settings(const std::string& server, const std::string& recipients,
                  const std::string& sender, const std::string& subject) {
    // Slot order is server, recipients, sender, subject, slots 0 to 3.
    const std::string* values[SETTINGS_LINE_COUNT] = {&server, &recipients, &sender, &subject};
    for (int i = 0; i < SETTINGS_LINE_COUNT; i++) {
        // snprintf cuts a longer value to SETTINGS_LINE_SIZE - 1 bytes and still ends it with NUL.
        snprintf(settings_lines[i], SETTINGS_LINE_SIZE, "%s", values[i]->c_str());
    }
}

void set_frame(const std::string& mac, const std::string& ip) {
    snprintf(current_mac, sizeof current_mac, "%s", mac.c_str());
    snprintf(current_ip, sizeof current_ip, "%s", ip.c_str());
}

void WatcherTest::SetUp() {
    ASSERT_FALSE(work_.path().empty());
    cwd_ = std::make_unique<WorkingDirectory>(work_.path());
    ASSERT_TRUE(cwd_->ok());
    // Runs after the folder change, so sharing_load and address_watch_open see the test's own
    // folder.
    reset_watcher_state();
}

void WatcherTest::TearDown() {
    cwd_.reset();
}
