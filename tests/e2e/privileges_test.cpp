// What the built watcher still holds once it listens: run as an ordinary user
// with file capabilities, and as root, capturing on a throwaway segment.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "segment.h"

namespace {

using std::chrono::seconds;

const std::string kStation = "02:00:5E:00:0B:01";
const std::string kNone = "0000000000000000";
const std::string kDacOverrideOnly = "0000000000000002";

// One field of /proc/PID/status, e.g. "CapEff".
std::string status_field(pid_t pid, const std::string& name) {
    std::string text = "\n" + read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = text.find("\n" + name + ":\t");
    if (at == std::string::npos) return "";
    size_t start = at + name.size() + 3;
    return text.substr(start, text.find('\n', start) - start);
}

class PrivilegesTest : public SegmentTest {
  protected:
    void SetUp() override {
        SegmentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const passwd* pw = getpwnam("nobody");
        ASSERT_NE(pw, nullptr) << "no user nobody";
        nobody_uid_ = pw->pw_uid;
        nobody_gid_ = pw->pw_gid;
        // A working folder root does not own and may not write by its mode.
        ASSERT_EQ(chown(dir_.path().c_str(), nobody_uid_, nobody_gid_), 0);
        ASSERT_EQ(chmod(dir_.path().c_str(), 0700), 0);
    }

    // The watcher learns a station after the drop, into its list file.
    void expect_learning(BackgroundProcess& watcher) {
        send_frames({kStation + ",10.0.0.1"});
        EXPECT_TRUE(watcher.wait_for_stdout("(001)" + kStation + " 10.0.0.1\n", seconds(20)))
            << watcher.out() << watcher.describe();
        EXPECT_EQ(read_file(dir_.file("mac_list.txt")), kStation + "\r\n");
    }

    uid_t nobody_uid_ = 0;
    gid_t nobody_gid_ = 0;
};

TEST_F(PrivilegesTest, OrdinaryUserWithFileCapabilitiesKeepsNone) {
    // A copy of the program with the one capability capture needs, as the
    // operator's guide sets them up.
    TempDir bin;
    ASSERT_EQ(chmod(bin.path().c_str(), 0755), 0);
    const std::string copy = bin.file("quorvale_mon");
    ProcessResult cp = run_process({"cp", QUORVALE_MON_PATH, copy});
    ASSERT_TRUE(cp.exited && cp.exit_status == 0) << cp.err;
    ProcessResult set = run_process({"setcap", "cap_net_raw=ep", copy});
    ASSERT_TRUE(set.exited && set.exit_status == 0) << set.err;
    ProcessResult get = run_process({"getcap", copy});
    ASSERT_NE(get.out.find("cap_net_raw=ep"), std::string::npos) << get.out;

    BackgroundProcess watcher;
    ASSERT_NO_FATAL_FAILURE(start_watcher(
        watcher, std::vector<std::string>{"setpriv", "--reuid=" + std::to_string(nobody_uid_),
                                          "--regid=" + std::to_string(nobody_gid_),
                                          "--clear-groups", "--inh-caps=-all", copy, "-m"}));
    // Listening means the adapter was opened: the capabilities were there.
    pid_t pid = watcher.pid();
    EXPECT_EQ(status_field(pid, "Name"), "quorvale_mon");
    EXPECT_EQ(status_field(pid, "Uid").substr(0, status_field(pid, "Uid").find('\t')),
              std::to_string(nobody_uid_));
    EXPECT_EQ(status_field(pid, "CapEff"), kNone);
    EXPECT_EQ(status_field(pid, "CapPrm"), kNone);
    EXPECT_EQ(status_field(pid, "CapInh"), kNone);
    EXPECT_EQ(status_field(pid, "CapAmb"), kNone);
    EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1");
    expect_learning(watcher);
}

TEST_F(PrivilegesTest, RootKeepsOnlyWhatWritingItsFilesNeeds) {
    BackgroundProcess watcher;
    ASSERT_NO_FATAL_FAILURE(start_watcher(watcher, "-m"));
    pid_t pid = watcher.pid();
    EXPECT_EQ(status_field(pid, "Name"), "quorvale_mon");
    // CAP_DAC_OVERRIDE alone: no CAP_NET_RAW, no CAP_NET_ADMIN, nothing else,
    // and nothing an exec could bring back.
    EXPECT_EQ(status_field(pid, "CapEff"), kDacOverrideOnly);
    EXPECT_EQ(status_field(pid, "CapPrm"), kDacOverrideOnly);
    EXPECT_EQ(status_field(pid, "CapBnd"), kDacOverrideOnly);
    EXPECT_EQ(status_field(pid, "CapAmb"), kNone);
    EXPECT_EQ(status_field(pid, "NoNewPrivs"), "1");
    // The working folder is nobody's and closed to others: root still writes it.
    expect_learning(watcher);
}

}  // namespace
