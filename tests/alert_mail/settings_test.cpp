// The settings loader on real files in a directory of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <string>

#include "alert_mail/alert_mail.h"
#include "not_a_file.h"
#include "quorvale_mon.h"
#include "watcher_state.h"

namespace {

using Values = std::array<std::string, SETTINGS_LINE_COUNT>;

Values loaded_values() {
    Values v;
    for (int i = 0; i < SETTINGS_LINE_COUNT; i++) v[i] = settings_lines[i];
    return v;
}

using SettingsTest = WatcherTest;

struct SettingsCase {
    const char* name;
    std::string file;
    Values expected;
};

void PrintTo(const SettingsCase& c, std::ostream* os) {
    *os << c.name;
}

const std::string L126(126, 'a');
const std::string L127(127, 'b');
const std::string L128(128, 'c');
const std::string L200(200, 'd');

const SettingsCase kCases[] = {
    {"four_lines_lf",
     "mail.example.test\nops@example.test\nwatcher@example.test\nUnknown station\n",
     {"mail.example.test", "ops@example.test", "watcher@example.test", "Unknown station"}},
    {"four_lines_crlf",
     "mail.example.test\r\nops@example.test\r\nwatcher@example.test\r\nUnknown station\r\n",
     {"mail.example.test", "ops@example.test", "watcher@example.test", "Unknown station"}},
    {"two_lines",
     "mail.example.test\r\nops@example.test\r\n",
     {"mail.example.test", "ops@example.test", "", ""}},
    {"blank_second_line",
     "mail.example.test\n\nwatcher@example.test\nUnknown station\n",
     {"mail.example.test", "", "watcher@example.test", "Unknown station"}},
    {"last_line_without_line_end",
     "srv\nto@x.test\nfrom@x.test\nSubject end!",
     {"srv", "to@x.test", "from@x.test", "Subject end!"}},
    {"blanks_kept",
     "  srv  \n\tto@x.test \n from@x.test\nsubject   \n",
     {"  srv  ", "\tto@x.test ", " from@x.test", "subject   "}},
    {"comment_like_lines_are_values",
     "# server\n; recipients\n#\n;\n",
     {"# server", "; recipients", "#", ";"}},
    // The fifth line is the hold-down; what follows it is never read.
    {"more_than_five_lines", "one\ntwo\nthree\nfour\n5\nsix\n", {"one", "two", "three", "four"}},
    {"cr_inside_a_line_dropped",
     "mail\r.example\r\nto\r\r\n\rfrom\nsub\rject\n",
     {"mail.example", "to", "from", "subject"}},
    {"ctrl_z_ends_the_file", "srv\nto\x1a\nfrom\nsubject\n", {"srv", "to", "", ""}},
    {"line_of_126", L126 + "\nto\nfrom\nsubject\n", {L126, "to", "from", "subject"}},
    {"line_of_127", L127 + "\nto\nfrom\nsubject\n", {L127, "to", "from", "subject"}},
    {"line_of_127_crlf", L127 + "\r\nto\r\nfrom\r\nsubject\r\n", {L127, "to", "from", "subject"}},
    {"line_of_128_cut",
     L128 + "\nto\nfrom\nsubject\n",
     {L128.substr(0, 127), "to", "from", "subject"}},
    {"line_of_200_cut",
     "srv\n" + L200 + "\nfrom\nsubject\n",
     {"srv", L200.substr(0, 127), "from", "subject"}},
    {"last_line_of_127_without_line_end", "srv\nto\nfrom\n" + L127, {"srv", "to", "from", L127}},
    {"last_line_of_200_without_line_end",
     "srv\nto\nfrom\n" + L200,
     {"srv", "to", "from", L200.substr(0, 127)}},
    {"empty_file", "", {"", "", "", ""}},
    // Some editors start the file with a UTF-8 byte-order mark; only there is it no text.
    {"byte_order_mark_at_the_start",
     "\xEF\xBB\xBFsrv\r\nto\r\nfrom\r\n\xEF\xBB\xBFsubject\r\n",
     {"srv", "to", "from", "\xEF\xBB\xBFsubject"}},
    // A NUL byte ends the text early, but the read still took the whole piece:
    // the rest of the long line must not become the next value.
    {"long_line_holding_a_nul_cut",
     "ab" + std::string(1, '\0') + L200 + "\nto\nfrom\nsubject\n",
     {"ab", "to", "from", "subject"}},
};

class SettingsFileTest : public SettingsTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsFileTest, LoadsTheFirstFourLinesByPosition) {
    const SettingsCase& c = GetParam();
    ASSERT_TRUE(write_file(path_of(SETTINGS_FILE), c.file));

    StreamCapture streams;
    ASSERT_TRUE(streams.ok());
    int result = load_settings();
    streams.stop();

    EXPECT_EQ(result, 0);
    EXPECT_EQ(loaded_values(), c.expected);
    EXPECT_EQ(streams.out(), "");
    EXPECT_EQ(streams.err(), "");
    // The loader only reads.
    EXPECT_EQ(read_file(path_of(SETTINGS_FILE)), c.file);
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsFileTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsTest, CrLfAndLfGiveTheSameValues) {
    const std::string lf =
        "  smtp://relay.example.test:2525\nops@x.test;sec@x.test\n"
        "from@x.test\n# subject\n";
    std::string crlf;
    for (char c : lf) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);

    ASSERT_TRUE(write_file(path_of(SETTINGS_FILE), lf));
    ASSERT_EQ(load_settings(), 0);
    Values from_lf = loaded_values();

    reset_watcher_state();
    ASSERT_TRUE(write_file(path_of(SETTINGS_FILE), crlf));
    ASSERT_EQ(load_settings(), 0);
    EXPECT_EQ(loaded_values(), from_lf);
    EXPECT_EQ(from_lf[0], "  smtp://relay.example.test:2525");
    EXPECT_EQ(from_lf[3], "# subject");
}

// A settings file that cannot be opened: -1, nothing said, every value empty.
void expect_silent_failure_to_open() {
    StreamCapture streams;
    ASSERT_TRUE(streams.ok());
    int result = load_settings();
    streams.stop();

    EXPECT_EQ(result, -1);
    EXPECT_EQ(loaded_values(), (Values{"", "", "", ""}));
    EXPECT_EQ(streams.out(), "");
    EXPECT_EQ(streams.err(), "");
}

TEST_F(SettingsTest, MissingFileIsSilentAndLeavesEverythingEmpty) {
    expect_silent_failure_to_open();
    EXPECT_FALSE(file_exists(path_of(SETTINGS_FILE)));
}

// A FIFO nobody writes to would block the start for good; a device is no
// settings file either.
TEST_F(SettingsTest, DirectoryFifoOrDeviceInPlaceOfTheFileCountsAsMissing) {
    const NotAFile kinds[] = {
        {NotAFile::DIRECTORY}, {NotAFile::FIFO}, {NotAFile::DEVICE_LINK, "/dev/zero"}};
    for (const NotAFile& kind : kinds) {
        SCOPED_TRACE(kind.name());
        ASSERT_EQ(kind.make(path_of(SETTINGS_FILE)), 0);
        expect_silent_failure_to_open();
        ASSERT_EQ(std::remove(path_of(SETTINGS_FILE).c_str()), 0);
    }
}

// The optional fifth line: the mail hold-down in minutes. Missing, empty or
// 0 mails every alert; anything but a whole number up to a week is refused
// with a message that quotes its first 16 bytes, and start-up ends on it.
TEST_F(SettingsTest, FifthLineIsTheMailHoldDown) {
    const std::string four = "mail.example.test\r\nops@x.test\r\nw@x.test\r\nalert\r\n";
    const struct {
        std::string fifth;  // the file's fifth line and what follows
        int result;
        int minutes;
        const char* shown;  // as the refusal quotes it
    } cases[] = {
        {"", 0, 0, nullptr},
        {"\r\n", 0, 0, nullptr},
        {"0\r\n", 0, 0, nullptr},
        {"15\r\n", 0, 15, nullptr},
        {" 15 \r\nnotes\r\n", 0, 15, nullptr},
        {"10080", 0, 10080, nullptr},
        {"10081\r\n", SETTINGS_REFUSED, 0, "10081"},
        {"-1\r\n", SETTINGS_REFUSED, 0, "-1"},
        {"1.5\r\n", SETTINGS_REFUSED, 0, "1.5"},
        {"15 min\r\n", SETTINGS_REFUSED, 0, "15 min"},
        {"99999999999999999999\r\n", SETTINGS_REFUSED, 0, "9999999999999999..."},
        {"one\x1b[2J\r\n", SETTINGS_REFUSED, 0, "one\\x1b[2J"},
        // A NUL byte does not end the line early: "5" and junk is no 5.
        {std::string("5\0junk\r\n", 8), SETTINGS_REFUSED, 0, "5\\x00junk"},
        {std::string("\0\r\n", 3), SETTINGS_REFUSED, 0, "\\x00"},
        // What a file not meant as settings holds is quoted only in part.
        {"root:$y$j9T$SecretSaltAndHash:19700:0:99999:7:::\r\n", SETTINGS_REFUSED, 0,
         "root:$y$j9T$Secr..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fifth);
        reset_watcher_state();
        ASSERT_TRUE(write_file(path_of(SETTINGS_FILE), four + c.fifth));
        StreamCapture streams;
        ASSERT_TRUE(streams.ok());
        int result = load_settings();
        streams.stop();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(mail_hold_minutes, c.minutes);
        EXPECT_EQ(loaded_values(),
                  (Values{"mail.example.test", "ops@x.test", "w@x.test", "alert"}));
        EXPECT_EQ(streams.out(), "");
        EXPECT_EQ(streams.err(), c.shown == nullptr
                                     ? std::string()
                                     : "quorvale_mon.ini, line 5: \"" + std::string(c.shown) +
                                           "\" is no mail hold-down; give a whole number of "
                                           "minutes from 0 to 10080, or nothing\n");
    }
}

}  // namespace
