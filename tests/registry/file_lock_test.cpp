// Another local user holding a lock on the list or the alert log: the
// watcher waits only briefly, writes the line without the lock, says so once
// and goes on. The lock is held for real, by flock(1) running as nobody.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "fake_bsmtp.h"
#include "frames.h"
#include "registry_fixture.h"

namespace {

using namespace std::chrono_literals;

const std::string kStranger = "02:00:5E:00:0A:01";
const std::string kSecond = "02:00:5E:00:0A:02";
const Mac kStrangerMac = mac_of(0x02005E000A01ull);
const Mac kSecondMac = mac_of(0x02005E000A02ull);

class FileLockTest : public RegistryTest {
  protected:
    void SetUp() override {
        RegistryTest::SetUp();
        if (HasFatalFailure()) return;
        if (geteuid() != 0) GTEST_SKIP() << "needs root to run the lock holder as nobody";
        if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv (util-linux)";
        fake_mail_library() = FakeMailLibrary{};
        // The other user may read the folder and the file, nothing more.
        ASSERT_EQ(chmod(work_.path().c_str(), 0755), 0);
    }
    void TearDown() override {
        if (holder_.running()) holder_.stop(SIGKILL, 10s);
        RegistryTest::TearDown();
    }

    // `file` is made readable by others and locked by nobody (LOCK_EX or
    // LOCK_SH) until the test ends: one process, so that killing it frees
    // the lock.
    void hold_lock(const std::string& file, const char* how) {
        ASSERT_TRUE(write_file(path_of(file), ""));
        ASSERT_EQ(chmod(path_of(file).c_str(), 0644), 0);
        const std::string hold = std::string(
                                     "import fcntl, sys, time\n"
                                     "f = open(sys.argv[1])\n"
                                     "fcntl.flock(f, fcntl.") +
                                 how +
                                 ")\n"
                                 "print('held', flush=True)\n"
                                 "time.sleep(600)\n";
        ASSERT_TRUE(
            holder_.start({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                           "/usr/bin/python3", "-c", hold, path_of(file)}));
        ASSERT_TRUE(holder_.wait_for_stdout("held\n", 20s)) << holder_.describe();
    }

    BackgroundProcess holder_;
};

TEST_F(FileLockTest, LockedFilesAreWrittenWithoutTheLockAndSaidOnce) {
    const struct {
        int mode;
        const char* file;
        const char* how;
        std::string out;  // for the two frames
        std::string file_after;
    } cases[] = {
        {MODE_ALERT, ALERT_LOG_FILE, "LOCK_EX",
         "Alert :" + kStranger + " 10.0.0.1\nsend ok\nAlert :" + kStranger + " 10.0.0.2\nsend ok\n",
         kStranger + " 10.0.0.1\r\n" + kStranger + " 10.0.0.2\r\n"},
        // A shared lock is all a reader needs to take, and enough to stop an
        // append that waits for its own.
        {MODE_LEARN, STATION_LIST_FILE, "LOCK_SH",
         "(001)" + kStranger + " 10.0.0.1\n(002)" + kSecond + " 10.0.0.2\n",
         kStranger + "\r\n" + kSecond + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        reset_watcher_state();
        fake_mail_library().result = 1;
        run_mode = c.mode;
        hold_lock(c.file, c.how);
        // Learn mode learns a station once: the second frame is another one.
        const Mac second = c.mode == MODE_LEARN ? kSecondMac : kStrangerMac;
        auto start = std::chrono::steady_clock::now();
        Captured got = capture([&] {
            deliver(arp_frame(kStrangerMac, {10, 0, 0, 1}));
            deliver(arp_frame(second, {10, 0, 0, 2}));
        });
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, "Another process holds the lock on " + std::string(c.file) +
                               ": lines are written without it\n");
        EXPECT_EQ(read_file(path_of(c.file)), c.file_after);
        // The wait is a second, once; a blocked flock would never return.
        EXPECT_LT(took, 10s);
        EXPECT_TRUE(holder_.running()) << "the lock holder ended early: " << holder_.describe();
        holder_.stop(SIGKILL, 10s);
    }
}

// What the watcher creates is its owner's and its group's to read only.
TEST_F(FileLockTest, CreatedFilesAreNotForOthers) {
    for (int mode : {MODE_ALERT, MODE_LEARN}) {
        reset_watcher_state();
        fake_mail_library().result = 1;
        run_mode = mode;
        const mode_t old_mask = umask(0);
        capture([] { deliver(arp_frame(kStrangerMac, {10, 0, 0, 1})); });
        umask(old_mask);
        const char* file = mode == MODE_ALERT ? ALERT_LOG_FILE : STATION_LIST_FILE;
        struct stat st;
        ASSERT_EQ(stat(path_of(file).c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_mode & 0777, 0640u) << file;
    }
}

}  // namespace
