// stations.db end to end: the built watcher on a veth pair in a throwaway
// namespace, the vendor registries of Debian's ieee-data, and the file read
// back with the sqlite3 program as an operator reads it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "segment.h"

namespace {

using std::chrono::seconds;

class InventoryEndToEndTest : public SegmentTest {
  protected:
    // What `sqlite3 -readonly stations.db SQL` prints, fields split by '|'.
    std::string sql(const std::string& query) {
        ProcessOptions options;
        options.cwd = dir_.path();
        ProcessResult r =
            run_process({"sqlite3", "-readonly", "stations.db", query}, options, seconds(20));
        EXPECT_TRUE(r.exited && r.exit_status == 0) << query << "\n" << describe(r);
        return r.out;
    }

    // Polls (bounded) until the query prints `expected`.
    bool wait_for_sql(const std::string& query, const std::string& expected, seconds timeout) {
        for (auto deadline = std::chrono::steady_clock::now() + timeout;;) {
            if (sql(query) == expected) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }

    BackgroundProcess watcher_;
};

// The maker ieee-data names for an assignment ("MA-L,00D0EF,IGT,..."), as
// the registry's line of that assignment says it.
std::string maker_of(const std::string& file, const std::string& assignment) {
    std::ifstream in("/usr/share/ieee-data/" + file);
    for (std::string line; std::getline(in, line);) {
        const size_t first = line.find(',');
        if (first == std::string::npos ||
            line.compare(first + 1, assignment.size() + 1, assignment + ",") != 0)
            continue;
        const size_t name = first + assignment.size() + 2;
        return line.substr(name, line.find(',', name) - name);
    }
    return "<" + assignment + " not in " + file + ">";
}

// Learn mode over two runs: each pair is a row with its maker from each
// registry (the longest assignment winning), a VM's locally administered
// address marked and without a maker, the learned stations listed; the
// second run carries first seen and the frame count on.
TEST_F(InventoryEndToEndTest, RowsNameTheMakerAndKeepTheirHistoryAcrossARestart) {
    const struct {
        const char* mac;
        std::string vendor;
        const char* randomised;
    } stations[] = {
        {"00:D0:EF:01:02:03", maker_of("oui.csv", "00D0EF"), "0"},
        {"20:85:93:B1:02:03", maker_of("mam.csv", "208593B"), "0"},
        {"52:54:00:AB:CD:EF", "", "1"},
        {"70:B3:D5:F2:F1:23", maker_of("oui36.csv", "70B3D5F2F"), "0"},
    };
    start_watcher(watcher_, "-m");
    if (HasFatalFailure()) return;
    std::vector<std::string> frames;
    for (const auto& s : stations) frames.push_back(std::string(s.mac) + ",10.9.0.1");
    send_frames(frames);
    ASSERT_TRUE(watcher_.wait_for_stdout("(004)", seconds(20))) << watcher_.describe();
    // Stopped as systemctl stop does: what the table holds is written first.
    ProcessResult first_run = watcher_.stop(SIGTERM, seconds(10));
    EXPECT_EQ(first_run.signal, SIGTERM) << describe(first_run);
    EXPECT_EQ(first_run.err.find(" ieee-data"), std::string::npos) << first_run.err;

    std::string expected;
    for (const auto& s : stations)
        expected += std::string(s.mac) + "|" + s.vendor + "|" + s.randomised + "|1|1\n";
    EXPECT_EQ(sql("SELECT mac, vendor, randomised, listed, frames FROM stations ORDER BY mac"),
              expected);
    const std::string first_seen = sql("SELECT first_seen FROM stations WHERE mac LIKE '00:D0%'");
    EXPECT_TRUE(std::regex_match(first_seen, std::regex("[0-9-]{10} [0-9:]{8}\n"))) << first_seen;

    std::this_thread::sleep_for(seconds(1));  // a later second for last_seen
    start_watcher(watcher_, "-m");
    if (HasFatalFailure()) return;
    send_frames({std::string(stations[0].mac) + ",10.9.0.1"});
    ASSERT_TRUE(
        wait_for_sql("SELECT frames FROM stations WHERE mac LIKE '00:D0%'", "2\n", seconds(20)));
    ProcessResult second_run = watcher_.stop(SIGTERM, seconds(10));
    EXPECT_EQ(second_run.signal, SIGTERM) << describe(second_run);
    EXPECT_EQ(sql("SELECT first_seen FROM stations WHERE mac LIKE '00:D0%'"), first_seen);
    EXPECT_EQ(sql("SELECT last_seen > first_seen FROM stations WHERE mac LIKE '00:D0%'"), "1\n");
}

// An operator's sqlite3 holding a write transaction: the alerts come as
// they always do, the watcher says once that the file is locked, and the
// rows land once the lock is gone.
TEST_F(InventoryEndToEndTest, AFileLockedByAReaderHoldsNoAlertBack) {
    start_watcher(watcher_, "-a");
    if (HasFatalFailure()) return;
    BackgroundProcess holder;
    ProcessOptions options;
    options.cwd = dir_.path();
    options.close_stdin = false;
    ASSERT_TRUE(holder.start({"python3", "-c",
                              "import sqlite3, sys\n"
                              "c = sqlite3.connect('stations.db', isolation_level=None)\n"
                              "c.execute('BEGIN IMMEDIATE')\n"
                              "print('locked', flush=True)\n"
                              "sys.stdin.readline()\n"},
                             options));
    ASSERT_TRUE(holder.wait_for_stdout("locked", seconds(20))) << holder.describe();

    send_frames({"02:00:5E:00:0B:01,10.9.0.11", "02:00:5E:00:0B:02,10.9.0.12",
                 "02:00:5E:00:0B:03,10.9.0.13"});
    // No mail server is set: each alert's outcome is at once.
    EXPECT_TRUE(
        watcher_.wait_for_stdout("Alert :02:00:5E:00:0B:03 10.9.0.13\nsend error", seconds(20)))
        << watcher_.describe();
    EXPECT_TRUE(
        watcher_.wait_for_stderr("stations.db (another process holds its lock)", seconds(20)))
        << watcher_.describe();
    EXPECT_TRUE(holder.running());
    EXPECT_EQ(sql("SELECT count(*) FROM stations"), "0\n");

    holder.close_stdin();
    holder.wait(seconds(10));
    EXPECT_TRUE(wait_for_sql("SELECT count(*) FROM stations", "3\n", seconds(20)));
    EXPECT_TRUE(watcher_.wait_for_stderr("stations.db is written again", seconds(10)))
        << watcher_.describe();
    EXPECT_EQ(sql("SELECT kind, mac, count FROM events ORDER BY mac"),
              "stranger|02:00:5E:00:0B:01|1\nstranger|02:00:5E:00:0B:02|1\n"
              "stranger|02:00:5E:00:0B:03|1\n");
    watcher_.stop(SIGTERM, seconds(10));
}

// Killed outright while a flood is being written: the file stays sound and
// keeps what was written before.
TEST_F(InventoryEndToEndTest, KilledWhileWritingTheFileStaysSound) {
    start_watcher(watcher_, "-a");
    if (HasFatalFailure()) return;
    BackgroundProcess flood;
    ASSERT_TRUE(flood.start(ns_->wrap({tool_path("arp_send"), send_if_, "--flood",
                                       "02:30:00:00:00:00", "60000", "--repeat", "3"})));
    bool written = false;
    for (auto deadline = std::chrono::steady_clock::now() + seconds(30);
         !written && std::chrono::steady_clock::now() < deadline;) {
        written = sql("SELECT count(*) > 0 FROM stations") == "1\n";
        // Reading its lines meanwhile, so that a full pipe never stops it.
        if (!written) watcher_.wait_for_stdout("<never printed>", std::chrono::milliseconds(200));
    }
    EXPECT_TRUE(written) << watcher_.describe();
    ProcessResult killed = watcher_.stop(SIGKILL, seconds(10));
    EXPECT_EQ(killed.signal, SIGKILL);
    flood.stop(SIGKILL, seconds(10));
    EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
    EXPECT_NE(sql("SELECT count(*) FROM stations"), "0\n");
}

}  // namespace
