// stations.db as the inventory leaves it: a real SQLite file in the test's
// working folder, read back through SQLite; frames noted as packet_handler
// notes them, with the capture time the test chooses.
#include "inventory/inventory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "child_checks.h"
#include "full_disk.h"
#include "in_process.h"
#include "process.h"
#include "quorvale_mon.h"
#include "watcher_state.h"

namespace {

using Rows = std::vector<std::vector<std::string>>;

// 2026-12-13 08:00:00 UTC.
constexpr time_t T0 = 1797148800;

// Every row a query gives, each column as text ("NULL" for none).
Rows query(const std::string& sql) {
    Rows rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(INVENTORY_FILE, &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "cannot open " << INVENTORY_FILE;
        sqlite3_close(db);
        return rows;
    }
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    } else {
        while (sqlite3_step(q) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(q); i++) {
                const unsigned char* text = sqlite3_column_text(q, i);
                row.push_back(text != nullptr ? reinterpret_cast<const char*>(text) : "NULL");
            }
            rows.push_back(row);
        }
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    return rows;
}

std::string one(const std::string& sql) {
    Rows rows = query(sql);
    return rows.empty() || rows[0].empty() ? "<none>" : rows[0][0];
}

class InventoryTest : public WatcherTest {
  protected:
    void SetUp() override {
        WatcherTest::SetUp();
        const std::string head = "Registry,Assignment,Organization Name,Organization Address\n";
        ASSERT_TRUE(write_file(vendors_.file("oui.csv"), head + "MA-L,001122,Maker L,\n"));
    }
    void TearDown() override {
        inventory_close();
        WatcherTest::TearDown();
    }

    // A frame as packet_handler notes it.
    static void note(uint64_t mac, const std::string& ip, time_t when, bool listed = false) {
        uint8_t bytes[6];
        for (int i = 0; i < 6; i++) bytes[i] = static_cast<uint8_t>(mac >> (40 - 8 * i));
        char text[MAC_TEXT_SIZE];
        snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", bytes[0], bytes[1], bytes[2],
                 bytes[3], bytes[4], bytes[5]);
        set_frame(text, ip);
        inventory_note_frame(bytes, when, listed);
    }

    TempDir vendors_;
};

TEST_F(InventoryTest, EachPairIsARowWithItsMakerFlagsTimesAndFrames) {
    const mode_t old_mask = umask(0);
    Captured said = capture_output([&] {
        inventory_open(vendors_.path().c_str());
        note(0x001122334455, "10.0.0.1", T0, true);
        note(0x001122334455, "10.0.0.1", T0 + 5, true);
        note(0x001122334455, "10.0.0.1", T0 + 9, true);
        note(0x001122334455, "fe80::1", T0 + 3, true);
        note(0x525400123456, "10.0.0.9", T0 + 61);
        inventory_close();
    });
    umask(old_mask);
    EXPECT_EQ(said.err, "");
    EXPECT_EQ(query("SELECT mac, ip, vendor, randomised, listed, first_seen, last_seen, frames "
                    "FROM stations ORDER BY mac, ip"),
              (Rows{{"00:11:22:33:44:55", "10.0.0.1", "Maker L", "0", "1", "2026-12-13 08:00:00",
                     "2026-12-13 08:00:09", "3"},
                    {"00:11:22:33:44:55", "fe80::1", "Maker L", "0", "1", "2026-12-13 08:00:03",
                     "2026-12-13 08:00:03", "1"},
                    {"52:54:00:12:34:56", "10.0.0.9", "", "1", "0", "2026-12-13 08:01:01",
                     "2026-12-13 08:01:01", "1"}}));
    // SQLite's own date functions read the times.
    EXPECT_EQ(one("SELECT count(*) FROM stations WHERE last_seen > datetime(" + std::to_string(T0) +
                  ", 'unixepoch', '+1 minute')"),
              "1");
    EXPECT_EQ(one("PRAGMA user_version"), std::to_string(INVENTORY_SCHEMA_VERSION));
    EXPECT_EQ(one("PRAGMA journal_mode"), "wal");
    struct stat st;
    ASSERT_EQ(stat(INVENTORY_FILE, &st), 0);
    // Readable by the owner's group, not by others, as the other files.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(InventoryTest, ARestartCarriesFirstSeenAndFramesOn) {
    capture_output([&] {
        inventory_open(vendors_.path().c_str());
        note(0x001122334455, "10.0.0.1", T0);
        note(0x001122334455, "10.0.0.1", T0 + 1);
        inventory_close();
        inventory_open(vendors_.path().c_str());
        note(0x001122334455, "10.0.0.1", T0 + 3600);
        inventory_close();
    });
    EXPECT_EQ(query("SELECT first_seen, last_seen, frames FROM stations"),
              (Rows{{"2026-12-13 08:00:00", "2026-12-13 09:00:00", "3"}}));
}

// Repeats between two writes are one row with their count; past the room
// of a write, distinct events are one row of their kind without station.
TEST_F(InventoryTest, EventsAreFoldedSoAFloodAddsRowsAtABoundedRate) {
    capture_output([&] {
        inventory_open(vendors_.path().c_str());
        set_frame("02:00:00:00:00:01", "10.0.0.1");
        for (int i = 0; i < 3; i++)
            inventory_note_event("stranger", current_mac, current_ip, nullptr);
        for (int i = 0; i < 5000; i++) {
            set_frame("02:00:00:00:00:02",
                      "10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256));
            inventory_note_event("stranger", current_mac, current_ip, nullptr);
        }
        inventory_close();
    });
    EXPECT_EQ(one("SELECT count FROM events WHERE mac = '02:00:00:00:00:01'"), "3");
    EXPECT_EQ(one("SELECT sum(count) FROM events WHERE mac = '02:00:00:00:00:02'") + " " +
                  one("SELECT count FROM events WHERE mac IS NULL AND kind = 'stranger'"),
              std::to_string(2047) + " " + std::to_string(5000 - 2047));
    EXPECT_EQ(one("SELECT count(*) FROM events"), "2049");
}

// Events past the cap: the oldest go, said once.
TEST_F(InventoryTest, EventsStayWithinTheirCap) {
    Captured said = capture_output([&] {
        inventory_open(vendors_.path().c_str());
        note(0x001122334455, "10.0.0.1", T0);
        for (int write = 0; write < 50; write++) {
            for (int i = 0; i < 2048; i++) {
                set_frame("02:00:00:00:00:02", "10." + std::to_string(write) + "." +
                                                   std::to_string(i / 256) + "." +
                                                   std::to_string(i % 256));
                inventory_note_event("stranger", current_mac, current_ip, nullptr);
            }
            inventory_write_now();
        }
        inventory_close();
    });
    EXPECT_EQ(one("SELECT count(*) FROM events"), std::to_string(INVENTORY_MAX_EVENTS));
    // The oldest 2,400 went: the first write's 2,048 and 352 of the second.
    EXPECT_EQ(one("SELECT count(*) FROM events WHERE ip LIKE '10.0.%'"), "0");
    EXPECT_EQ(one("SELECT count(*) FROM events WHERE ip LIKE '10.1.%'"), "1696");
    EXPECT_EQ(said.err,
              std::string(INVENTORY_FILE) + " holds 100000 events: the oldest go first\n");
}

// A flood of random stations: the file keeps the newest 100,000 pairs and
// says once that the oldest go; the table in memory stays its size.
TEST_F(InventoryTest, AFloodKeepsTheFileWithinItsCap) {
    const int kPairs = INVENTORY_MAX_STATIONS + 20000;
    Captured said = capture_output([&] {
        inventory_open(vendors_.path().c_str());
        for (int i = 0; i < kPairs; i++) {
            note(0x020000000000 + static_cast<uint64_t>(i), "10.0.0.1", T0 + i);
            // As the capture loop writes every 2 s: some 10,000 a write.
            if (i % 10000 == 9999) inventory_write_now();
        }
        inventory_close();
    });
    EXPECT_EQ(one("SELECT count(*) FROM stations"), std::to_string(INVENTORY_MAX_STATIONS));
    EXPECT_EQ(one("SELECT min(last_seen) FROM stations"), "2026-12-13 13:33:20");  // T0 + 20000
    EXPECT_EQ(said.err, std::string(INVENTORY_FILE) +
                            " holds 100000 station rows: the longest "
                            "unheard go first\n");
}

// Another process's write transaction (sqlite3 at a prompt, a backup): the
// write waits a moment, says once that the file is locked, and the rows go
// with a later write once the lock is gone.
TEST_F(InventoryTest, ALockedFileIsSaidOnceAndWrittenLater) {
    Captured said = capture_output([&] {
        inventory_open(vendors_.path().c_str());
        sqlite3* other = nullptr;
        ASSERT_EQ(sqlite3_open(INVENTORY_FILE, &other), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
        note(0x001122334455, "10.0.0.1", T0);
        inventory_write_now();
        note(0x001122334455, "10.0.0.2", T0 + 1);
        inventory_write_now();
        EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(other);
        inventory_write_now();
    });
    EXPECT_EQ(said.err, std::string("Cannot write ") + INVENTORY_FILE +
                            " (another process holds its lock): its rows are kept and written "
                            "once it can be\n" +
                            INVENTORY_FILE + " is written again\n");
    EXPECT_EQ(query("SELECT ip FROM stations ORDER BY ip"), (Rows{{"10.0.0.1"}, {"10.0.0.2"}}));
}

// Without ieee-data the rows are kept all the same, without a maker, and
// that is said once at start.
TEST_F(InventoryTest, WithoutTheRegistriesRowsHaveNoMakerAndThatIsSaid) {
    TempDir empty;
    Captured said = capture_output([&] {
        inventory_open(empty.path().c_str());
        note(0x001122334455, "10.0.0.1", T0);
        inventory_close();
    });
    EXPECT_EQ(said.err, "No vendor registries in " + empty.path() +
                            " (Debian's package ieee-data): stations are recorded without "
                            "their maker\n");
    EXPECT_EQ(query("SELECT mac, vendor FROM stations"), (Rows{{"00:11:22:33:44:55", ""}}));
}

TEST_F(InventoryTest, ALinkInPlaceOfTheFileIsNotFollowed) {
    ASSERT_TRUE(write_file(vendors_.file("elsewhere.db"), ""));
    ASSERT_EQ(symlink(vendors_.file("elsewhere.db").c_str(), INVENTORY_FILE), 0);
    Captured said = capture_output([&] {
        inventory_open(vendors_.path().c_str());
        note(0x001122334455, "10.0.0.1", T0);
        inventory_close();
    });
    EXPECT_NE(said.err.find(std::string("Cannot open ") + INVENTORY_FILE), std::string::npos)
        << said.err;
    EXPECT_EQ(read_file(vendors_.file("elsewhere.db")), "");
}

// A full disk: the write fails, is said once, and the watching goes on;
// once there is room again the rows land, and the file is sound.
TEST_F(InventoryTest, AFullDiskIsSaidOnceAndTheRowsLandOnceThereIsRoom) {
    const std::string why = full_disk_unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string dir = work_.path();
    const std::string vendors = vendors_.path();
    EXPECT_EXIT(
        {
            ChildChecks check;
            check.equal("mount", mount_small_tmpfs(dir, "2m"), std::string());
            Captured said = capture_output([&] {
                inventory_open(vendors.c_str());
                note(0x001122334455, "10.0.0.1", T0);
                inventory_write_now();
                check.equal("fill", fill_disk(dir), std::string());
                for (int i = 0; i < 2000; i++)
                    note(0x020000000000 + static_cast<uint64_t>(i), "10.0.0.2", T0 + 1);
                inventory_write_now();
                inventory_write_now();
                unlink((dir + "/filler").c_str());
                inventory_write_now();
                inventory_close();
            });
            check.equal("said", said.err,
                        std::string("Cannot write ") + INVENTORY_FILE +
                            " (database or disk is full): its rows are kept and written once it "
                            "can be\n" +
                            INVENTORY_FILE + " is written again\n");
            check.equal("rows", one("SELECT count(*) FROM stations"), std::string("2001"));
            check.equal("sound", one("PRAGMA integrity_check"), std::string("ok"));
            check.finish();
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
