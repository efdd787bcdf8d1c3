// Loading mac_list.txt into the station table at start.
#include "registry_fixture.h"

namespace {

using StationListTest = RegistryTest;

// Compares every byte of the row, the ip and any bytes past a terminator included, with a
// zero-initialised entry, so a value that spilled past its field shows up as a non-empty row.
bool row_is_empty(int row) {
    static const station_entry empty{};
    return memcmp(&station_table[row], &empty, sizeof empty) == 0;
}

struct ListCase {
    const char* name;
    std::string file;
    // Expected mac of each loaded row; rows start at 1, so values[0] is row 1.
    std::vector<std::string> values;  // rows 1..n, in order
    // Text expected on standard error ahead of the count line; empty when the case warns of
    // nothing.
    std::string said = "";            // on standard error before the count line
};

const std::string kBom = "\xEF\xBB\xBF";

const std::string kMac1 = "00:1B:2C:0D:0E:0F";
const std::string kMac2 = "AA:BB:CC:DD:EE:FF";
const std::string kMac3 = "01:02:03:04:05:06";

TEST_F(StationListTest, LoadsEveryValueAsOneRow) {
    // The long-line cases expect lines read in pieces of 127 characters: 300 'A's give pieces of
    // 127, 127 and 46, each a row with an empty mac. A 127-character line leaves its CR LF as a
    // piece of its own, so a blank row follows it.
    const std::vector<ListCase> cases = {
        {"CR LF line ends",
         kMac1 + "\r\n" + kMac2 + "\r\n" + kMac3 + "\r\n",
         {kMac1, kMac2, kMac3}},
        {"LF line ends", kMac1 + "\n" + kMac2 + "\n" + kMac3 + "\n", {kMac1, kMac2, kMac3}},
        {"last line without line end", kMac1 + "\r\n" + kMac2, {kMac1, kMac2}},
        {"blank line fills a row", kMac1 + "\r\n\r\n" + kMac2 + "\r\n", {kMac1, "", kMac2}},
        {"only a line end", "\r\n", {""}},
        {"duplicate lines are not merged", kMac1 + "\r\n" + kMac1 + "\r\n", {kMac1, kMac1}},
        {"lower case and other text kept as is",
         "aa:bb:cc:dd:ee:ff\r\nrouter\r\n",
         {"aa:bb:cc:dd:ee:ff", "router"}},
        {"bytes pass unchanged", "\x82\xa0\x83\x41\xff\r\n", {"\x82\xa0\x83\x41\xff"}},
        {"lone CR mid-line is dropped", "00:1B:2C\r:0D:0E:0F\r\n" + kMac2 + "\r\n", {kMac1, kMac2}},
        {"Ctrl-Z ends the file",
         kMac1 + "\r\n" + kMac2 + "\x1A\r\n" + kMac3 + "\r\n",
         {kMac1, kMac2},
         "mac_list.txt: a Ctrl-Z (end-of-file mark) on line 2 ends the reading; 21 bytes after "
         "it were not read\n"},
        {"Ctrl-Z first",
         "\x1A" + kMac1 + "\r\n",
         {},
         "mac_list.txt: a Ctrl-Z (end-of-file mark) on line 1 ends the reading; 19 bytes after "
         "it were not read\n"},
        {"Ctrl-Z as the last byte hides nothing", kMac1 + "\r\n\x1A", {kMac1}},
        {"Ctrl-Z before one more",
         kMac1 + "\r\n\x1A\x1A",
         {kMac1},
         "mac_list.txt: a Ctrl-Z (end-of-file mark) on line 2 ends the reading; 1 byte after it "
         "was not read\n"},
        {"byte-order mark is no part of the first value",
         kBom + kMac1 + "\r\n" + kMac2 + "\r\n",
         {kMac1, kMac2}},
        {"byte-order mark alone", kBom, {}},
        {"byte-order mark later is text", kMac1 + "\r\n" + kBom + kMac2 + "\r\n", {kMac1, ""}},
        {"empty file", "", {}},
        {"17 characters fit", kMac1 + "\r\n", {kMac1}},
        // Longer values fill and count a row but leave its mac empty.
        {"18 characters", kMac1 + "X\r\n" + kMac2 + "\r\n", {"", kMac2}},
        {"300-character line read in pieces",
         std::string(300, 'A') + "\r\n" + kMac2 + "\r\n",
         {"", "", "", kMac2}},
        {"second piece of a long line is a value of its own",
         std::string(127, 'x') + kMac1 + "\r\n",
         {"", kMac1}},
        {"127-character line: its line end is read on its own",
         std::string(127, 'y') + "\r\n" + kMac2 + "\r\n",
         {"", "", kMac2}},
    };
    // Every case rewrites the same file and reloads it, so each one checks the table as that file
    // alone leaves it.
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(list_path(), c.file));
        Captured r = reload();
        const int n = static_cast<int>(c.values.size());
        // Standard error must hold exactly the case's warning followed by the count line, nothing
        // more.
        EXPECT_EQ(r.err, c.said + count_line(n));
        // The loader's result is the byte length of the count line it printed.
        EXPECT_EQ(r.result, static_cast<int>(count_line(n).size()));
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(station_count, n);
        for (int row = 1; row <= n; row++) {
            EXPECT_STREQ(station_table[row].mac, c.values[row - 1].c_str()) << "row " << row;
            // Each loaded row gets the ip "none", whatever its value.
            EXPECT_STREQ(station_table[row].ip, "none") << "row " << row;
        }
        // Row 0 and the row after the last value stay untouched, so loading fills rows 1 to n and
        // writes nothing on either side.
        EXPECT_TRUE(row_is_empty(0));
        EXPECT_TRUE(row_is_empty(n + 1));
    }
}

// The expected text is compared byte for byte: the row count 2 sits in parentheses, and the text
// ends with two line feeds, both counted in the result.
TEST_F(StationListTest, CountLineIsTheJapaneseTextInCodePage932) {
    ASSERT_TRUE(write_file(list_path(), kMac1 + "\r\n" + kMac2 + "\r\n"));
    Captured r = reload();
    const std::string want =
        "MAC\x83\x41\x83\x68\x83\x8c\x83\x58(2)"
        "\x82\xf0\x93\xc7\x82\xdd\x8d\x9e\x82\xdd\x82\xdc\x82\xb5\x82\xbd\n\n";
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(r.result, static_cast<int>(want.size()));
}

// With no file at all, the result is -1, nothing is printed, and every row up to
// STATION_TABLE_ROWS stays empty.
TEST_F(StationListTest, MissingOrUnopenableFileIsSilent) {
    Captured r = reload();
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(station_count, 0);
    for (int row = 0; row < STATION_TABLE_ROWS; row++) ASSERT_TRUE(row_is_empty(row)) << row;

    // A directory, a FIFO nobody writes to (which would block the start for
    // good), a device: none is a list.
    ASSERT_EQ(mkdir(list_path().c_str(), 0755), 0);
    // Each kind of non-file is removed before the next is made, because mkfifo and symlink both
    // fail on a path that already exists.
    r = reload();
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(station_count, 0);
    ASSERT_EQ(rmdir(list_path().c_str()), 0);
    ASSERT_EQ(mkfifo(list_path().c_str(), 0644), 0);
    r = reload();
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(unlink(list_path().c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", list_path().c_str()), 0);
    r = reload();
    EXPECT_EQ(r.result, -1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(station_count, 0);
}

// An over-long value must not spill into the row's ip or the next row.
TEST_F(StationListTest, OverLongValueStaysInsideItsRow) {
    // The line is 17 + 21 + 60 = 98 characters, under one 127-character piece, so it fills exactly
    // one row.
    ASSERT_TRUE(write_file(
        list_path(), kMac1 + "-and-a-lot-more-text-" + std::string(60, 'Z') + "\r\n" + kMac2));
    Captured r = reload();
    EXPECT_EQ(r.err, count_line(2));
    ASSERT_EQ(station_count, 2);

    // Only ip is set to "none", so a match proves that no byte of the long value reached mac, ip
    // or the padding.
    station_entry want_first{};
    strcpy(want_first.ip, "none");
    EXPECT_EQ(memcmp(&station_table[1], &want_first, sizeof want_first), 0);
    station_entry want_second{};
    strcpy(want_second.mac, kMac2.c_str());
    strcpy(want_second.ip, "none");
    EXPECT_EQ(memcmp(&station_table[2], &want_second, sizeof want_second), 0);
    EXPECT_TRUE(row_is_empty(3));
    // Its row registers no station, not even the MAC text it starts with.
    EXPECT_FALSE(station_known(kMac1.c_str()));
    EXPECT_TRUE(station_known(kMac2.c_str()));
}

// Builds "V0001" through "V<count>" with CR LF. Each value is distinct, so the first and last rows
// can be told apart by their text.
std::string numbered_values(int count) {
    std::string file;
    char line[32];
    for (int i = 1; i <= count; i++) {
        snprintf(line, sizeof line, "V%04d\r\n", i);
        file += line;
    }
    return file;
}

TEST_F(StationListTest, ValuesBeyondTheLastRowAreNotLoaded) {
    // The values past the last row are MAC texts, the only texts the watcher
    // ever searches for.
    const std::string beyond[] = {"02:00:00:00:0F:C8", "02:00:00:00:0F:C9", "02:00:00:00:0F:CA"};
    std::string file = numbered_values(4047);
    for (const std::string& mac : beyond) file += mac + "\r\n";
    ASSERT_TRUE(write_file(list_path(), file));
    Captured r = reload();
    // The overflow warning comes before the count line, and the count still reads 4047: only the
    // rows actually filled are counted.
    EXPECT_EQ(r.err,
              "mac_list.txt holds more stations than the table's 4047 rows: the last 3 values "
              "were not loaded\n" +
                  count_line(4047));
    EXPECT_EQ(r.result, static_cast<int>(count_line(4047).size()));
    // The table's capacity is the 4047 rows 1 to 4047; row 0 stays empty.
    ASSERT_EQ(station_count, STATION_CAPACITY);
    EXPECT_STREQ(station_table[1].mac, "V0001");
    EXPECT_STREQ(station_table[4047].mac, "V4047");
    EXPECT_STREQ(station_table[4047].ip, "none");
    EXPECT_TRUE(row_is_empty(0));
    for (const std::string& mac : beyond) EXPECT_FALSE(station_known(mac.c_str())) << mac;
}

// A file that fills every row exactly prints only the count line, with no overflow warning.
TEST_F(StationListTest, ExactlyFullTableLoadsWithoutComplaint) {
    ASSERT_TRUE(write_file(list_path(), numbered_values(4047)));
    Captured r = reload();
    EXPECT_EQ(r.err, count_line(4047));
    EXPECT_EQ(station_count, 4047);
    EXPECT_STREQ(station_table[4047].mac, "V4047");
}

}  // namespace
