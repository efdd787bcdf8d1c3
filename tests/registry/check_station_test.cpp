// The alert sequence: check_station with the stand-in mail library, on real
// files in a directory of its own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "child_checks.h"
#include "fake_bsmtp.h"
#include "full_disk.h"
#include "quorvale_mon.h"
#include "registry/registry.h"
#include "watcher_state.h"

namespace {

// An alert's mail body: the frame's "MAC IP" line first, then what the
// inventory knows (here, with no file open, only the address itself: this
// test's stranger has the locally-administered bit set).
bool mail_body_is(const std::string& body, const std::string& first_line) {
    // regex_match must cover the whole remainder, so any extra line after "Other addresses lately:
    // none" fails the check; only the timestamp is left free, as four-two-two digits, then
    // two-two-two, then UTC.
    static const std::regex rest(
        "\nVendor: randomised address\nFirst seen: [0-9]{4}-[0-9]{2}-[0-9]{2} "
        "[0-9]{2}:[0-9]{2}:[0-9]{2} UTC\nOther addresses lately: none");
    // When the body is shorter than first_line, compare returns nonzero and the && stops, so
    // substr is never reached with a start past the end.
    return body.compare(0, first_line.size(), first_line) == 0 &&
           std::regex_match(body.substr(first_line.size()), rest);
}

// The three registered addresses differ only in the last byte, so a match has to compare the whole
// text and not just a prefix.
const std::string kKnownA = "00:11:22:33:44:01";
const std::string kKnownB = "00:11:22:33:44:02";
const std::string kKnownC = "00:11:22:33:44:03";
// Uppercase on purpose: ListEntryThatDiffersInCaseIsNotARegistration relies on the lowercase
// spelling of this text not matching.
const std::string kStranger = "AA:BB:CC:DD:EE:0F";

// What the alert log held each time the after-alert hook ran.
std::vector<std::string> logs_at_hook;
// A plain function with no captures, so it keeps its snapshots in the namespace-scope vector
// above; the test that installs it clears that vector first.
void note_log_at_hook() {
    logs_at_hook.push_back(read_file(ALERT_LOG_FILE));
}

class CheckStationTest : public WatcherTest {
  protected:
    void SetUp() override {
        WatcherTest::SetUp();
        // A fatal failure in the base setup leaves no working directory, so the settings and mail
        // state are not touched.
        if (HasFatalFailure()) return;
        // Clears recorded calls, the result and during_call, so one test's mails never show up in
        // the next.
        fake_mail_library() = FakeMailLibrary{};
        set_settings("mail.example.test", "ops@example.test", "watcher@example.test",
                     "Unknown station");
    }
    void TearDown() override {
        // A hook left set would run in later tests and read a log path that no longer exists.
        after_alert = nullptr;
        fake_mail_library() = FakeMailLibrary{};
        WatcherTest::TearDown();
    }

    // Loads the list of registered stations the way start-up does.
    void load_list(const std::string& content) {
        // An ASSERT here only leaves this helper, so callers check station_count afterwards to
        // catch a failed load.
        ASSERT_TRUE(write_file(path_of(STATION_LIST_FILE), content));
        StreamCapture quiet;  // the loader reports its count on standard error
        // load_station_list returns the number of stations loaded, or a negative value on failure.
        ASSERT_GE(load_station_list(), 0);
    }

    std::string log_path() const { return path_of(ALERT_LOG_FILE); }

    // Sorted, so the listing compares equal to an expected vector whatever order the directory
    // gives.
    std::vector<std::string> dir_entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(work_.path())) {
            names.push_back(e.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(CheckStationTest, RegisteredStationDoesNothing) {
    // Lines end in CR LF, the way learning writes them.
    load_list(kKnownA + "\r\n" + kKnownB + "\r\n" + kKnownC + "\r\n");
    ASSERT_EQ(station_count, 3);

    // First and last row in use; the alert log does not exist.
    for (const std::string& mac : {kKnownA, kKnownC}) {
        set_frame(mac, "10.0.0.1");
        StreamCapture streams;
        ASSERT_TRUE(streams.ok());
        check_station();
        streams.stop();
        EXPECT_EQ(streams.out(), "") << mac;
        EXPECT_EQ(streams.err(), "") << mac;
    }
    EXPECT_TRUE(fake_mail_library().calls.empty());
    // Only the station list is left in the directory: a registered station never creates the alert
    // log.
    EXPECT_EQ(dir_entries(), std::vector<std::string>{STATION_LIST_FILE});
    EXPECT_EQ(station_count, 3);
}

TEST_F(CheckStationTest, RegisteredStationLeavesAnExistingLogAlone) {
    load_list(kKnownA + "\r\n");
    // The unterminated last line stays as it is; only an alert ends it first (see
    // UnterminatedLastLogLineIsEndedFirst).
    const std::string old_log = "AA:BB:CC:DD:EE:01 10.0.0.9\r\nunterminated";
    ASSERT_TRUE(write_file(log_path(), old_log));

    set_frame(kKnownA, "10.0.0.1");
    const Captured c = capture_output(check_station);

    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.err, "");
    EXPECT_TRUE(fake_mail_library().calls.empty());
    EXPECT_EQ(read_file(log_path()), old_log);
}

// The log line comes before the mail: a watcher stopped while a mail waits
// on a silent server has recorded the alert all the same.
TEST_F(CheckStationTest, UnregisteredStationRaisesConsoleLineLogLineAndMailInOrder) {
    load_list(kKnownA + "\r\n");
    set_frame(kStranger, "192.168.1.77");

    StreamCapture streams;
    ASSERT_TRUE(streams.ok());
    std::string out_during_mail;
    std::string log_during_mail;
    fake_mail_library().during_call = [&] {
        out_during_mail = streams.out();
        log_during_mail = file_exists(log_path()) ? read_file(log_path()) : "<none>";
    };
    check_station();
    streams.stop();

    EXPECT_EQ(out_during_mail, "Alert :AA:BB:CC:DD:EE:0F 192.168.1.77\n");
    EXPECT_EQ(log_during_mail, "AA:BB:CC:DD:EE:0F 192.168.1.77\r\n");
    // "send ok" comes only after the mail call returns, which is why it is missing from
    // out_during_mail.
    EXPECT_EQ(streams.out(), "Alert :AA:BB:CC:DD:EE:0F 192.168.1.77\nsend ok\n");
    EXPECT_EQ(streams.err(), "");
    EXPECT_EQ(read_file(log_path()), "AA:BB:CC:DD:EE:0F 192.168.1.77\r\n");

    const auto& calls = fake_mail_library().calls;
    ASSERT_EQ(calls.size(), 1u);
    // Index 3 of the recorded texts holds the subject and index 4 the body.
    EXPECT_EQ(calls[0].texts[3], "Unknown station 192.168.1.77");
    EXPECT_TRUE(mail_body_is(calls[0].texts[4], "AA:BB:CC:DD:EE:0F 192.168.1.77"))
        << calls[0].texts[4];
    // Alert mode never changes the table.
    EXPECT_EQ(station_count, 1);
    // station_table is indexed from 1: row 1 holds the single loaded station.
    EXPECT_EQ(station_table[1].mac, kKnownA);
}

TEST_F(CheckStationTest, FailedMailStillWritesTheLogLine) {
    set_frame(kStranger, "10.1.2.3");
    // A result of 0 counts as failure; error_text follows "send error " on standard output.
    fake_mail_library().result = 0;
    fake_mail_library().error_text = "connection refused by mail.example.test";

    const Captured c = capture_output(check_station);

    EXPECT_EQ(c.out,
              "Alert :AA:BB:CC:DD:EE:0F 10.1.2.3\n"
              "send error connection refused by mail.example.test\n");
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(read_file(log_path()), "AA:BB:CC:DD:EE:0F 10.1.2.3\r\n");
}

TEST_F(CheckStationTest, TwoFramesInARowRaiseTwoCompleteAlerts) {
    set_frame(kStranger, "10.0.0.8");
    StreamCapture streams;
    ASSERT_TRUE(streams.ok());
    std::vector<std::string> log_during_mail;
    fake_mail_library().during_call = [&] {
        log_during_mail.push_back(file_exists(log_path()) ? read_file(log_path()) : "<none>");
    };
    check_station();
    check_station();
    streams.stop();

    EXPECT_EQ(streams.out(),
              "Alert :AA:BB:CC:DD:EE:0F 10.0.0.8\nsend ok\n"
              "Alert :AA:BB:CC:DD:EE:0F 10.0.0.8\nsend ok\n");
    EXPECT_EQ(streams.err(), "");
    // Each log line is written before its mail goes out.
    EXPECT_EQ(
        log_during_mail,
        (std::vector<std::string>{"AA:BB:CC:DD:EE:0F 10.0.0.8\r\n",
                                  "AA:BB:CC:DD:EE:0F 10.0.0.8\r\nAA:BB:CC:DD:EE:0F 10.0.0.8\r\n"}));
    EXPECT_EQ(read_file(log_path()),
              "AA:BB:CC:DD:EE:0F 10.0.0.8\r\nAA:BB:CC:DD:EE:0F 10.0.0.8\r\n");
    ASSERT_EQ(fake_mail_library().calls.size(), 2u);
    // The two mails match text for text, the first-seen time in the body included.
    EXPECT_EQ(fake_mail_library().calls[0].texts, fake_mail_library().calls[1].texts);
}

TEST_F(CheckStationTest, LogIsCreatedByTheFirstAlertAndAppendedAfter) {
    set_frame(kStranger, "10.0.0.8");
    {
        StreamCapture quiet;
        check_station();
    }
    ASSERT_EQ(read_file(log_path()), "AA:BB:CC:DD:EE:0F 10.0.0.8\r\n");

    // A later run finds the log and adds at its end.
    reset_watcher_state();
    set_frame("AA:BB:CC:DD:EE:10", "10.0.0.9");
    {
        StreamCapture quiet;
        check_station();
    }
    EXPECT_EQ(read_file(log_path()),
              "AA:BB:CC:DD:EE:0F 10.0.0.8\r\nAA:BB:CC:DD:EE:10 10.0.0.9\r\n");
}

TEST_F(CheckStationTest, UnterminatedLastLogLineIsEndedFirst) {
    // The last line has no CR LF; the alert must end it before adding its own, or the two lines
    // would run together.
    ASSERT_TRUE(write_file(log_path(), "AA:BB:CC:DD:EE:01 10.0.0.1\r\nAA:BB:CC:DD:EE:02 10.0.0.2"));
    set_frame(kStranger, "10.0.0.3");

    const Captured c = capture_output(check_station);

    EXPECT_EQ(read_file(log_path()),
              "AA:BB:CC:DD:EE:01 10.0.0.1\r\nAA:BB:CC:DD:EE:02 10.0.0.2\r\n"
              "AA:BB:CC:DD:EE:0F 10.0.0.3\r\n");
    EXPECT_EQ(c.err, "");
}

TEST_F(CheckStationTest, LogThatCannotBeOpenedIsReportedAndTriedAgainNextTime) {
    // A directory at the log's path makes the open fail with EISDIR.
    ASSERT_EQ(mkdir(log_path().c_str(), 0755), 0);
    set_frame(kStranger, "10.0.0.4");

    StreamCapture streams;
    ASSERT_TRUE(streams.ok());
    check_station();
    const std::string out_first = streams.out();
    const std::string err_first = streams.err();

    // With the directory gone, the second alert creates the log; err_first equal to the full
    // stderr shows that this alert printed nothing on standard error.
    ASSERT_EQ(rmdir(log_path().c_str()), 0);
    check_station();
    streams.stop();

    EXPECT_EQ(out_first, "Alert :AA:BB:CC:DD:EE:0F 10.0.0.4\nsend ok\n");
    // The mail is still sent and "send ok" printed; only the log line is lost, and the message
    // names that alert.
    EXPECT_EQ(err_first, std::string("Cannot open mac_alert.txt (") + strerror(EISDIR) +
                             "): alert AA:BB:CC:DD:EE:0F 10.0.0.4 not logged\n");
    EXPECT_EQ(fake_mail_library().calls.size(), 2u);
    EXPECT_EQ(streams.out(), out_first + out_first);
    EXPECT_EQ(streams.err(), err_first);
    EXPECT_EQ(read_file(log_path()), "AA:BB:CC:DD:EE:0F 10.0.0.4\r\n");
}

// A FIFO nobody reads would swallow every log line, a device the same.
TEST_F(CheckStationTest, LogThatIsNoRegularFileIsReported) {
    // The FIFO has no reader; the symlink target "fifo" is relative and so resolves inside the
    // working directory.
    ASSERT_EQ(mkfifo(path_of("fifo").c_str(), 0644), 0);
    for (const char* target : {"fifo", "/dev/null", "/dev/full"}) {
        SCOPED_TRACE(target);
        // Removes the previous round's symlink; in the first round nothing is there yet and the
        // failure is ignored.
        std::remove(log_path().c_str());
        ASSERT_EQ(symlink(target, log_path().c_str()), 0);
        set_frame(kStranger, "10.0.0.4");
        // Reset each round so the count below is this target's mails alone.
        fake_mail_library() = FakeMailLibrary{};

        const Captured c = capture_output(check_station);
        EXPECT_EQ(c.out, "Alert :AA:BB:CC:DD:EE:0F 10.0.0.4\nsend ok\n");
        EXPECT_EQ(c.err,
                  "Cannot open mac_alert.txt (not a regular file): alert "
                  "AA:BB:CC:DD:EE:0F 10.0.0.4 not logged\n");
        EXPECT_EQ(fake_mail_library().calls.size(), 1u);
    }
}

// A full disk: the log keeps whole lines only (the write's start is taken
// back), and the alert says its line was not logged.
TEST_F(CheckStationTest, LogThatCannotBeWrittenIsReported) {
    const std::string reason = full_disk_unavailable_reason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    // 136 lines of 30 bytes: 16 bytes left in the page, too few for a line.
    std::string before;
    for (int i = 0; i < 136; i++) {
        char line[40];
        snprintf(line, sizeof line, "AA:BB:CC:DD:EE:%02X 10.0.0.%d\r\n", i % 256, 100 + i % 10);
        before += line;
    }
    // 136 × 30 = 4080.
    ASSERT_EQ(before.size(), 4080u);
    set_frame(kStranger, "10.0.0.5");
    // The block runs in a child process, so the small tmpfs and the filled disk never reach the
    // parent; the empty pattern accepts any stderr, and ChildChecks decides through the exit code.
    EXPECT_EXIT(
        {
            ChildChecks check;
            const std::string mounted = mount_small_tmpfs(work_.path(), "64k");
            check.equal("mount", mounted, std::string());
            if (!mounted.empty()) check.finish();
            write_file(log_path(), before);
            check.equal("fill", fill_disk(work_.path()), std::string());

            const Captured c = capture_output(check_station);
            check.equal("stdout", c.out,
                        std::string("Alert :AA:BB:CC:DD:EE:0F 10.0.0.5\nsend ok\n"));
            check.equal("stderr", c.err,
                        std::string("Cannot write mac_alert.txt (") + strerror(ENOSPC) +
                            "): alert AA:BB:CC:DD:EE:0F 10.0.0.5 not logged\n");
            check.equal("mails", fake_mail_library().calls.size(), 1u);
            check.equal("log while full", read_file(log_path()), before);

            // With room again the next alert's line goes in whole.
            unlink(path_of("filler").c_str());
            capture_output(check_station);
            check.equal("log with room", read_file(log_path()),
                        before + "AA:BB:CC:DD:EE:0F 10.0.0.5\r\n");
            check.finish();
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(CheckStationTest, EachAlertCarriesTheIpTextOfItsOwnFrame) {
    StreamCapture streams;
    ASSERT_TRUE(streams.ok());
    // The shortest and the longest dotted text follow a mid-length one, so a longer earlier
    // address cannot leave characters behind in a later alert.
    for (const char* ip : {"10.0.0.7", "0.0.0.0", "255.255.255.255"}) {
        set_frame(kStranger, ip);
        check_station();
    }
    streams.stop();

    EXPECT_EQ(streams.out(),
              "Alert :AA:BB:CC:DD:EE:0F 10.0.0.7\nsend ok\n"
              "Alert :AA:BB:CC:DD:EE:0F 0.0.0.0\nsend ok\n"
              "Alert :AA:BB:CC:DD:EE:0F 255.255.255.255\nsend ok\n");
    EXPECT_EQ(read_file(log_path()),
              "AA:BB:CC:DD:EE:0F 10.0.0.7\r\nAA:BB:CC:DD:EE:0F 0.0.0.0\r\n"
              "AA:BB:CC:DD:EE:0F 255.255.255.255\r\n");
    const auto& calls = fake_mail_library().calls;
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].texts[3], "Unknown station 0.0.0.0");
    // The body's first line carries the IP text of this frame, not of the first.
    EXPECT_TRUE(mail_body_is(calls[1].texts[4], "AA:BB:CC:DD:EE:0F 0.0.0.0")) << calls[1].texts[4];
    EXPECT_EQ(calls[2].texts[3], "Unknown station 255.255.255.255");
}

TEST_F(CheckStationTest, ListEntryThatDiffersInCaseIsNotARegistration) {
    // The lowercase spelling of the stranger's address is loaded, yet the uppercase frame text is
    // still treated as unregistered.
    load_list("aa:bb:cc:dd:ee:0f\r\n" + kKnownA + "\r\n");
    set_frame(kStranger, "10.0.0.6");

    const Captured c = capture_output(check_station);

    EXPECT_EQ(c.out, "Alert :AA:BB:CC:DD:EE:0F 10.0.0.6\nsend ok\n");
    EXPECT_EQ(read_file(log_path()), "AA:BB:CC:DD:EE:0F 10.0.0.6\r\n");
    EXPECT_EQ(fake_mail_library().calls.size(), 1u);
}

// The capture's hook runs once after each alert, its log line already
// written, and never for a registered station.
TEST_F(CheckStationTest, AfterAlertHookRunsOnceEachAlertIsComplete) {
    load_list(kKnownA + "\r\n");
    logs_at_hook.clear();
    // Installed after load_list, so only check_station can trigger it.
    after_alert = note_log_at_hook;
    StreamCapture streams;
    ASSERT_TRUE(streams.ok());
    set_frame(kStranger, "10.0.0.7");
    check_station();
    set_frame(kKnownA, "10.0.0.1");
    // A registered station between the two alerts adds no snapshot.
    check_station();
    set_frame(kStranger, "10.0.0.8");
    check_station();
    streams.stop();
    // Two snapshots: each holds its own alert's line, so the hook ran after the log write and once
    // per alert.
    EXPECT_EQ(logs_at_hook, (std::vector<std::string>{
                                "AA:BB:CC:DD:EE:0F 10.0.0.7\r\n",
                                "AA:BB:CC:DD:EE:0F 10.0.0.7\r\nAA:BB:CC:DD:EE:0F 10.0.0.8\r\n"}));
}

}  // namespace
