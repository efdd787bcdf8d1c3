// The station index must answer exactly as the plain scan over rows 0 to
// station_count that it replaced, for every MAC text, whatever the table holds.
#include "registry/station_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "frames.h"
#include "in_process.h"
#include "quorvale_mon.h"
#include "reference_models.h"
#include "registry/registry.h"
#include "watcher_state.h"

namespace {

class StationIndexTest : public WatcherTest {
  protected:
    static void reset_table() { registry_reset(); }

    // Loads `lines` as the list file, each line ended with CR LF.
    void load(const std::vector<std::string>& lines) {
        std::string content;
        for (const auto& line : lines) content += line + "\r\n";
        ASSERT_TRUE(write_file(path_of(STATION_LIST_FILE), content));
        StreamCapture quiet;  // thousands of lines would flood the test log
        load_station_list();
    }

    // Offers `mac` to learning as a frame from that station would.
    void learn(const std::string& mac) {
        ASSERT_EQ(mac.size(), 17u);
        memcpy(current_mac, mac.c_str(), MAC_TEXT_SIZE);
        strcpy(current_ip, "10.0.0.1");
        StreamCapture quiet;  // thousands of lines would flood the test log
        learn_station();
    }

    // Every probe gets the answer of the plain scan; returns how many were
    // known. Only MAC texts are searched for: the watcher searches for
    // nothing else.
    int expect_same_as_scan(const std::vector<std::string>& probes) {
        int known = 0;
        for (const auto& probe : probes) {
            EXPECT_EQ(probe.size(), 17u) << "probe \"" << probe << "\"";
            bool want = scan_known(probe.c_str());
            EXPECT_EQ(station_known(probe.c_str()), want) << "probe \"" << probe << "\"";
            known += want;
        }
        return known;
    }
};

// Texts that all start their search in the same slot as each other.
std::vector<std::string> texts_in_slot(unsigned slot, size_t count, std::mt19937_64& rng) {
    std::vector<std::string> found;
    while (found.size() < count) {
        std::string mac = mac_text(rng() & 0xFFFFFFFFFFFFull);
        if (station_index_home_slot(mac.c_str()) == slot) found.push_back(mac);
    }
    return found;
}

TEST_F(StationIndexTest, RandomTablesAnswerAsTheScan) {
    const unsigned seed = 20240517;
    std::mt19937_64 rng(seed);
    // Few vendor prefixes, so that many texts share their first half.
    const uint64_t vendors[] = {0x001A2B000000ull, 0x3C5A00000000ull, 0xF0DEF1000000ull,
                                0x000000000000ull};
    auto random_mac = [&] {
        return mac_text(vendors[rng() % 4] | (rng() & 0xFFFFFF) | ((rng() % 2) << 24));
    };
    const int sizes[] = {0, 1, 2, 17, 100, 1000, STATION_CAPACITY, STATION_CAPACITY + 300};

    for (int size : sizes) {
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(size) + " lines");
        reset_table();
        std::vector<std::string> lines;
        for (int i = 0; i < size; i++) {
            unsigned kind = rng() % 20;
            std::string mac = random_mac();
            if (kind == 0 && !lines.empty()) {
                lines.push_back(lines[rng() % lines.size()]);  // duplicate
            } else if (kind == 1) {
                lines.push_back("");  // blank
            } else if (kind == 2) {
                for (auto& c : mac) c = static_cast<char>(tolower(c));
                lines.push_back(mac);
            } else if (kind == 3) {
                lines.push_back(mac + random_mac());  // two stations fused
            } else if (kind == 4) {
                lines.push_back(mac + "X");  // one character too long
            } else if (kind == 5) {
                lines.push_back(mac.substr(0, 16));
            } else if (kind == 6) {
                lines.push_back("router");
            } else {
                lines.push_back(mac);
            }
        }
        load(lines);
        ASSERT_EQ(station_count, std::min(size, STATION_CAPACITY));

        std::vector<std::string> probes;
        for (const auto& line : lines) {
            if (line.size() >= 17) probes.push_back(line.substr(0, 17));
            if (line.size() == 17) {
                std::string changed = line;
                changed[rng() % 17] ^= 0x01;
                probes.push_back(changed);
            }
        }
        for (int i = 0; i < 2000; i++) probes.push_back(random_mac());
        int known = expect_same_as_scan(probes);
        if (size > 0) {
            EXPECT_GT(known, 0);
        }

        // Learning adds to what was loaded and the answers still agree.
        std::vector<std::string> learned;
        for (int i = 0; i < 50; i++) learned.push_back(random_mac());
        for (const auto& mac : learned) learn(mac);
        expect_same_as_scan(learned);
        expect_same_as_scan(probes);
    }
}

TEST_F(StationIndexTest, TextsStartingInOneSlotAreAllFound) {
    std::mt19937_64 rng(7);
    std::vector<std::string> crowd = texts_in_slot(1234, 40, rng);
    std::vector<std::string> outsider = texts_in_slot(1234, 1, rng);
    // The next slots are taken by texts of their own, so runs meet.
    std::vector<std::string> neighbours = texts_in_slot(1235, 5, rng);
    std::vector<std::string> rows(crowd.begin(), crowd.begin() + 20);
    rows.insert(rows.end(), neighbours.begin(), neighbours.end());
    rows.insert(rows.end(), crowd.begin() + 20, crowd.end());
    load(rows);
    ASSERT_EQ(station_count, 45);

    for (const auto& mac : rows) EXPECT_TRUE(station_known(mac.c_str())) << mac;
    EXPECT_FALSE(station_known(outsider[0].c_str()));
    EXPECT_EQ(expect_same_as_scan(rows), 45);
}

TEST_F(StationIndexTest, SearchWrapsFromTheLastSlotToTheFirst) {
    std::mt19937_64 rng(11);
    std::vector<std::string> last = texts_in_slot(8191, 6, rng);
    std::vector<std::string> first = texts_in_slot(0, 3, rng);
    std::vector<std::string> rows = last;
    rows.insert(rows.end(), first.begin(), first.end());
    load(rows);

    for (const auto& mac : rows) EXPECT_TRUE(station_known(mac.c_str())) << mac;
    EXPECT_FALSE(station_known(texts_in_slot(8191, 1, rng)[0].c_str()));
    EXPECT_FALSE(station_known(texts_in_slot(0, 1, rng)[0].c_str()));
}

TEST_F(StationIndexTest, DuplicateRowsFillTheWholeTable) {
    const std::string mac = "00:11:22:33:44:55";
    load(std::vector<std::string>(STATION_CAPACITY, mac));
    ASSERT_EQ(station_count, STATION_CAPACITY);

    EXPECT_TRUE(station_known(mac.c_str()));
    EXPECT_FALSE(station_known("00:11:22:33:44:56"));
    learn("00:11:22:33:44:56");  // the table is full: nothing is learned
    EXPECT_EQ(station_count, STATION_CAPACITY);
    EXPECT_FALSE(station_known("00:11:22:33:44:56"));
}

TEST_F(StationIndexTest, BlankShortAndOverLongRowsMatchOnlyAsTheScanSays) {
    load({"", "AA:BB:CC:DD:EE:FFAA:BB:CC:DD:EE:FF", std::string(200, 'A'), "aa:bb:cc:dd:ee:ff",
          "AA:BB:CC:DD:EE:F", "01:02:03:04:05:06"});
    EXPECT_FALSE(station_known("AA:BB:CC:DD:EE:FF"));
    EXPECT_TRUE(station_known("aa:bb:cc:dd:ee:ff"));
    EXPECT_FALSE(station_known(std::string(17, 'A').c_str()));
    EXPECT_TRUE(station_known("01:02:03:04:05:06"));
    EXPECT_EQ(expect_same_as_scan({"AA:BB:CC:DD:EE:FF", "aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:F0",
                                   "01:02:03:04:05:06", std::string(17, 'A')}),
              2);

    // A value one character longer than a MAC text takes a row but never
    // matches its first 17 characters.
    const int row = station_table_append("01:02:03:04:05:07Z");
    EXPECT_EQ(row, station_count);
    EXPECT_STREQ(station_table[row].mac, "");
    EXPECT_FALSE(station_known("01:02:03:04:05:07"));
    expect_same_as_scan({"01:02:03:04:05:07"});
}

TEST_F(StationIndexTest, FullTableFindsEveryRowAndNothingElse) {
    std::mt19937_64 rng(3);
    std::set<std::string> unique;
    while (unique.size() < 2 * STATION_CAPACITY) unique.insert(mac_text(rng() & 0xFFFFFFFFFFFFull));
    std::vector<std::string> all(unique.begin(), unique.end());
    std::shuffle(all.begin(), all.end(), rng);
    std::vector<std::string> rows(all.begin(), all.begin() + STATION_CAPACITY);
    std::vector<std::string> others(all.begin() + STATION_CAPACITY, all.end());
    load(rows);
    ASSERT_EQ(station_count, STATION_CAPACITY);

    for (const auto& mac : rows) ASSERT_TRUE(station_known(mac.c_str())) << mac;
    for (const auto& mac : others) ASSERT_FALSE(station_known(mac.c_str())) << mac;
}

TEST_F(StationIndexTest, LearnedStationsAreFoundAtOnce) {
    std::mt19937_64 rng(5);
    std::vector<std::string> loaded, learned;
    for (int i = 0; i < 50; i++) loaded.push_back(mac_text(rng() & 0xFFFFFFFFFFFFull));
    load(loaded);
    for (int i = 0; i < 200; i++) {
        std::string mac = mac_text(rng() & 0xFFFFFFFFFFFFull);
        EXPECT_FALSE(station_known(mac.c_str()));
        learn(mac);
        EXPECT_TRUE(station_known(mac.c_str()));
        learned.push_back(mac);
    }
    EXPECT_EQ(station_count, 250);
    EXPECT_EQ(expect_same_as_scan(loaded), 50);
    EXPECT_EQ(expect_same_as_scan(learned), 200);
}

TEST_F(StationIndexTest, FollowsTheTableWhenItIsEmptiedAndRefilled) {
    const std::vector<std::string> first = {"00:00:00:00:00:01", "00:00:00:00:00:02",
                                            "00:00:00:00:00:03"};
    const std::vector<std::string> second = {"00:00:00:00:00:04", "00:00:00:00:00:05",
                                             "00:00:00:00:00:06"};
    load(first);
    EXPECT_TRUE(station_known(first[1].c_str()));

    // Emptied as a test or a fresh start does, then loaded again with as many rows.
    reset_table();
    EXPECT_FALSE(station_known(first[1].c_str()));
    load(second);
    EXPECT_EQ(expect_same_as_scan(first), 0);
    EXPECT_EQ(expect_same_as_scan(second), 3);

    // Emptied and refilled by the loader without a search in between.
    reset_table();
    load(first);
    EXPECT_EQ(expect_same_as_scan(first), 3);
    EXPECT_EQ(expect_same_as_scan(second), 0);

    // Rows appended as loading and learning append them are found at once.
    EXPECT_EQ(station_table_append("00:00:00:00:00:07"), 4);
    EXPECT_TRUE(station_known("00:00:00:00:00:07"));
    EXPECT_EQ(expect_same_as_scan({first[0], first[1], first[2], "00:00:00:00:00:07"}), 4);
}

}  // namespace
