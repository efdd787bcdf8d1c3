// Learn mode end to end: the built watcher capturing real ARP frames on one end
// of a veth pair in a throwaway namespace, frames sent on the other end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "frames.h"
#include "segment.h"

namespace {

using std::chrono::seconds;

const std::string kLoaded1 = "02:00:00:00:00:01";
const std::string kLoaded2 = "02:00:00:00:00:02";
const std::string kA = "00:1B:2C:0D:0E:0F";
const std::string kB = "AA:BB:CC:DD:EE:FF";
const std::string kC = "02:00:5E:00:0A:03";
const std::string kD = "02:00:5E:00:0A:04";
const std::string kE = "02:00:5E:00:0A:05";

// The count line and an empty line, as the kit's UTF-8 locale shows them.
std::string count_line(int count) {
    return "MACアドレス(" + std::to_string(count) + ")を読み込みました\n\n";
}
const std::string kCountStart = "MACアドレス(";

class LearnEndToEndTest : public SegmentTest {
  protected:
    std::string list_path() const { return dir_.file("mac_list.txt"); }

    void start_watcher(BackgroundProcess& watcher) { SegmentTest::start_watcher(watcher, "-m"); }

    // Waits until standard output holds `expected` (the list line of a
    // station is written before its console line), then ends the watcher as
    // the operator does. Whatever it printed must all have come through.
    ProcessResult stop_after(BackgroundProcess& watcher, const std::string& expected, int sig) {
        bool seen = watcher.wait_for_stdout(expected, seconds(30));
        ProcessResult r = watcher.stop(sig, seconds(10));
        EXPECT_TRUE(seen) << describe(r);
        EXPECT_EQ(r.signal, sig);
        EXPECT_EQ(r.out, expected);
        return r;
    }
};

TEST_F(LearnEndToEndTest, LearnsNewStationsAndTheNextRunGoesOnFromThem) {
    const std::string loaded = kLoaded1 + "\r\n" + kLoaded2 + "\r\n";
    ASSERT_TRUE(write_file(list_path(), loaded));

    {
        BackgroundProcess watcher;
        ASSERT_NO_FATAL_FAILURE(start_watcher(watcher));
        send_frames({kLoaded1 + ",10.9.0.1", kA + ",10.0.0.1", kB + ",255.255.255.255",
                     kA + ",10.0.0.77,op=reply", kLoaded2 + ",10.9.0.2,op=reply", kC + ",0.0.0.0"});
        ProcessResult r = stop_after(watcher,
                                     "(003)" + kA + " 10.0.0.1\n" + "(004)" + kB +
                                         " 255.255.255.255\n" + "(005)" + kC + " 0.0.0.0\n",
                                     SIGTERM);
        // The count comes after the banner and before the adapter list.
        size_t count_at = r.err.find(count_line(2));
        ASSERT_NE(count_at, std::string::npos) << r.err;
        EXPECT_LT(count_at, r.err.find("1. "));
        EXPECT_EQ(r.err.find(kCountStart, count_at + 1), std::string::npos);
    }
    const std::string first_run = loaded + kA + "\r\n" + kB + "\r\n" + kC + "\r\n";
    EXPECT_EQ(read_file(list_path()), first_run);

    // The next start loads all five and learns only the two it has not seen.
    BackgroundProcess watcher;
    ASSERT_NO_FATAL_FAILURE(start_watcher(watcher));
    send_frames({kA + ",10.0.0.2", kB + ",10.0.0.3,op=reply", kD + ",192.168.10.4",
                 kLoaded1 + ",10.9.0.1", kC + ",10.0.0.5", kE + ",172.16.0.5,op=reply"});
    ProcessResult r = stop_after(
        watcher, "(006)" + kD + " 192.168.10.4\n" + "(007)" + kE + " 172.16.0.5\n", SIGINT);
    EXPECT_NE(r.err.find(count_line(5)), std::string::npos) << r.err;
    EXPECT_EQ(read_file(list_path()), first_run + kD + "\r\n" + kE + "\r\n");
}

TEST_F(LearnEndToEndTest, ShortFramesArePassedOverAndTheSourceAddressCounts) {
    // Without a list file: no count line, and numbering starts at 1.
    BackgroundProcess watcher;
    ASSERT_NO_FATAL_FAILURE(start_watcher(watcher));
    // kA's cut frames would have made it (001); kB's sender hardware address
    // is kC's, which stays new.
    send_frames({kA + ",10.0.0.1,len=20", kA + ",10.0.0.1,len=31", kB + ",10.0.0.2,sha=" + kC,
                 kC + ",10.0.0.3", kA + ",10.0.0.1"});
    ProcessResult r = stop_after(
        watcher,
        "(001)" + kB + " 10.0.0.2\n" + "(002)" + kC + " 10.0.0.3\n" + "(003)" + kA + " 10.0.0.1\n",
        SIGTERM);
    EXPECT_EQ(r.err.find(kCountStart), std::string::npos) << r.err;
    EXPECT_EQ(read_file(list_path()), kB + "\r\n" + kC + "\r\n" + kA + "\r\n");
}

// A list saved by an editor that writes a byte-order mark, and an end mark
// (Ctrl-Z) left in it: the first station is known all the same; behind a mark
// that hides stations nothing is appended, and the operator is told why, once.
// A mark that hides only blank lines goes when a station is learned.
TEST_F(LearnEndToEndTest, EditorsMarksInTheList) {
    const std::string bom = "\xEF\xBB\xBF";
    const std::string joined = bom + kLoaded1 + "\r\n\x1A" + kLoaded2 + "\r\n";
    ASSERT_TRUE(write_file(list_path(), joined));
    {
        BackgroundProcess watcher;
        ASSERT_NO_FATAL_FAILURE(start_watcher(watcher));
        send_frames({kLoaded1 + ",10.9.0.1", kA + ",10.0.0.1", kLoaded2 + ",10.9.0.2"});
        const std::string refusal =
            "mac_list.txt: a Ctrl-Z (end-of-file mark) on line 2 hides 19 bytes after it: " + kA +
            " and every later new station are not learned until the mark is removed\n";
        EXPECT_TRUE(watcher.wait_for_stderr(refusal, seconds(30))) << watcher.describe();
        ProcessResult r = watcher.stop(SIGTERM, seconds(10));
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("mac_list.txt: a Ctrl-Z (end-of-file mark) on line 2 ends the "
                             "reading; 19 bytes after it were not read\n" +
                             count_line(1)),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find(refusal), r.err.rfind(refusal)) << r.err;
    }
    EXPECT_EQ(read_file(list_path()), joined);

    ASSERT_TRUE(write_file(list_path(), bom + kLoaded1 + "\r\n\x1A\r\n\r\n"));
    BackgroundProcess watcher;
    ASSERT_NO_FATAL_FAILURE(start_watcher(watcher));
    send_frames({kLoaded1 + ",10.9.0.1", kA + ",10.0.0.1"});
    ProcessResult r = stop_after(watcher, "(002)" + kA + " 10.0.0.1\n", SIGTERM);
    EXPECT_NE(r.err.find("4 bytes after it were not read\n" + count_line(1)), std::string::npos)
        << r.err;
    EXPECT_EQ(read_file(list_path()), bom + kLoaded1 + "\r\n" + kA + "\r\n");
}

// Frames from a VLAN trunk pass the capture filter with their tags in place
// and are read behind them; one cut short before the sender address behind
// its tags is passed over like a short untagged one.
TEST_F(LearnEndToEndTest, TaggedFramesAreReadBehindTheirTags) {
    BackgroundProcess watcher;
    ASSERT_NO_FATAL_FAILURE(start_watcher(watcher));
    send_frames({"02:1A:2B:3C:4D:01,192.168.10.1,tag=8100/10",
                 "02:1A:2B:3C:4D:02,192.168.10.2,tag=88a8/100",
                 "02:1A:2B:3C:4D:03,192.168.10.3,tag=88a8/100,tag=8100/10",
                 "02:1A:2B:3C:4D:04,192.168.10.4,tag=8100/10,len=35",
                 "02:1A:2B:3C:4D:05,192.168.10.5,tag=88a8/100,tag=8100/10,len=39",
                 "02:1A:2B:3C:4D:06,192.168.10.6,tag=8100/20,pad=60", kA + ",10.0.0.1"});
    stop_after(watcher,
               "(001)02:1A:2B:3C:4D:01 192.168.10.1\n"
               "(002)02:1A:2B:3C:4D:02 192.168.10.2\n"
               "(003)02:1A:2B:3C:4D:03 192.168.10.3\n"
               "(004)02:1A:2B:3C:4D:06 192.168.10.6\n"
               "(005)" +
                   kA + " 10.0.0.1\n",
               SIGTERM);
    EXPECT_EQ(read_file(list_path()),
              "02:1A:2B:3C:4D:01\r\n02:1A:2B:3C:4D:02\r\n02:1A:2B:3C:4D:03\r\n"
              "02:1A:2B:3C:4D:06\r\n" +
                  kA + "\r\n");
}

// Whatever the capture filter lets through, only ARP right behind at most two
// tags of any kind is learned; the hostile shapes are passed over.
TEST_F(LearnEndToEndTest, OnlyArpBehindAtMostTwoTagsIsLearned) {
    BackgroundProcess watcher;
    ASSERT_NO_FATAL_FAILURE(start_watcher(watcher));
    std::vector<std::string> frames;
    for (const NamedFrame& f : frames_that_are_not_arp())
        frames.push_back("hex:" + hex_text(f.frame));
    const char* kinds[] = {"8100", "88a8", "9100"};
    std::string expected;
    int n = 0;
    auto add = [&](const std::string& tags) {
        n++;
        char mac[18];
        snprintf(mac, sizeof mac, "02:1A:2B:3C:5E:%02X", n);
        const std::string ip = "192.168.20." + std::to_string(n);
        frames.push_back(mac + ("," + ip) + tags);
        char line[64];
        snprintf(line, sizeof line, "(%03d)%s %s\n", n, mac, ip.c_str());
        expected += line;
    };
    for (const char* outer : kinds) {
        add(std::string(",tag=") + outer + "/10");
        for (const char* inner : kinds)
            add(std::string(",tag=") + outer + "/10,tag=" + inner + "/20");
    }
    send_frames(frames);
    stop_after(watcher, expected, SIGTERM);
}

// With a standard stream closed, the list file must not take its descriptor
// and receive the console lines.
TEST_F(LearnEndToEndTest, ClosedStandardStreamsNeverWriteIntoTheList) {
    {
        SCOPED_TRACE("standard output closed");
        BackgroundProcess watcher;
        ASSERT_NO_FATAL_FAILURE(SegmentTest::start_watcher(
            watcher,
            std::vector<std::string>{"sh", "-c", "exec \"$0\" -m >&-", QUORVALE_MON_PATH}));
        send_frames({kA + ",10.0.0.1", kB + ",10.0.0.2"});
        auto deadline = std::chrono::steady_clock::now() + seconds(20);
        while (read_file(list_path()).size() < 38 && std::chrono::steady_clock::now() < deadline) {
            usleep(20 * 1000);
        }
        ProcessResult r = watcher.stop(SIGTERM, seconds(10));
        EXPECT_EQ(r.signal, SIGTERM) << describe(r);
        EXPECT_EQ(read_file(list_path()), kA + "\r\n" + kB + "\r\n");
    }
    {
        SCOPED_TRACE("standard error closed");
        // Nothing says "listening on": frames go out until one is learned.
        BackgroundProcess watcher;
        ProcessOptions o;
        o.cwd = dir_.path();
        o.stdin_text = watch_if_ + "\n";
        ASSERT_TRUE(
            watcher.start(ns_->wrap({"sh", "-c", "exec \"$0\" -m 2>&-", QUORVALE_MON_PATH}), o));
        bool learned = false;
        for (int i = 0; i < 100 && !learned; i++) {
            send_frames({kC + ",10.0.0.3"});
            learned = watcher.wait_for_stdout("(003)" + kC + " 10.0.0.3\n",
                                              std::chrono::milliseconds(200));
        }
        EXPECT_TRUE(learned) << watcher.describe();
        send_frames({kD + ",10.0.0.4"});
        EXPECT_TRUE(watcher.wait_for_stdout("(004)" + kD + " 10.0.0.4\n", seconds(20)));
        ProcessResult r = watcher.stop(SIGTERM, seconds(10));
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(list_path()), kA + "\r\n" + kB + "\r\n" + kC + "\r\n" + kD + "\r\n");
    }
}

// In a folder where the list cannot be written, learn mode says so, and
// learns nothing, instead of showing an empty segment. (That it says so once
// a run is the learn-mode unit tests'.)
TEST_F(LearnEndToEndTest, ListThatCannotBeWrittenIsSaid) {
    ASSERT_EQ(mkdir(list_path().c_str(), 0700), 0);
    BackgroundProcess watcher;
    ASSERT_NO_FATAL_FAILURE(start_watcher(watcher));
    send_frames({kA + ",10.0.0.1"});
    const std::string notice =
        "Cannot open mac_list.txt (Is a directory): new stations are not learned until it can be "
        "written\n";
    EXPECT_TRUE(watcher.wait_for_stderr(notice, seconds(20))) << watcher.describe();
    // The operator removes what stood in the way: learning goes on.
    ASSERT_EQ(rmdir(list_path().c_str()), 0);
    send_frames({kB + ",10.0.0.2"});
    ProcessResult r = stop_after(watcher, "(001)" + kB + " 10.0.0.2\n", SIGTERM);
    EXPECT_EQ(r.err.substr(r.err.size() - notice.size()), notice) << describe(r);
    EXPECT_EQ(read_file(list_path()), kB + "\r\n");
}

// Neighbour discovery through the real capture: the four types, tagged and
// not, learned with the IPv6 source's text; other IPv6 frames passed over.
TEST_F(LearnEndToEndTest, NeighbourDiscoveryIsLearnedWithTheIpv6Text) {
    BackgroundProcess watcher;
    ASSERT_NO_FATAL_FAILURE(start_watcher(watcher));
    const Ip6 link_local = ip6_of({0xfe80, 0, 0, 0, 0x0011, 0x22ff, 0xfe33, 0x4455});
    const Ip6 longest = ip6_of({0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff});
    auto station = [](int n) { return mac_of(0x020000000600ull + static_cast<uint64_t>(n)); };
    const auto cut = [](std::vector<uint8_t> f) {
        f.pop_back();
        return f;
    };
    const std::vector<std::vector<uint8_t>> passed_over = {
        icmpv6_frame(station(20), 128, link_local, 255, 58, 8),
        icmpv6_frame(station(21), ND_NEIGHBOUR_SOLICITATION, link_local, 254),
        icmpv6_frame(station(22), ND_NEIGHBOUR_SOLICITATION, link_local, 255, 0, 32),
        icmpv6_frame(station(23), ND_NEIGHBOUR_SOLICITATION, link_local, 255, 17),
        cut(icmpv6_frame(station(24), ND_NEIGHBOUR_ADVERTISEMENT, link_local)),
    };
    const std::vector<std::vector<uint8_t>> read = {
        icmpv6_frame(station(1), ND_NEIGHBOUR_SOLICITATION, Ip6{}),
        icmpv6_frame(station(2), ND_NEIGHBOUR_ADVERTISEMENT, link_local),
        icmpv6_frame(station(3), ND_ROUTER_SOLICITATION, link_local),
        icmpv6_frame(station(4), ND_ROUTER_ADVERTISEMENT, longest),
        tagged(icmpv6_frame(station(5), ND_NEIGHBOUR_SOLICITATION, link_local), {0x8100000A}),
        tagged(icmpv6_frame(station(6), ND_ROUTER_SOLICITATION, link_local),
               {0x88A80064, 0x8100000A}),
        tagged(icmpv6_frame(station(7), ND_NEIGHBOUR_ADVERTISEMENT, link_local),
               {0x91000005, 0x8100000A}),
    };
    std::vector<std::string> frames;
    for (const auto& f : passed_over) frames.push_back("hex:" + hex_text(f));
    for (const auto& f : read) frames.push_back("hex:" + hex_text(f));
    send_frames(frames);
    const std::string ll = "fe80::11:22ff:fe33:4455";
    stop_after(watcher,
               "(001)" + mac_text(station(1)) + " ::\n" + "(002)" + mac_text(station(2)) + " " +
                   ll + "\n" + "(003)" + mac_text(station(3)) + " " + ll + "\n" + "(004)" +
                   mac_text(station(4)) + " ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff\n" + "(005)" +
                   mac_text(station(5)) + " " + ll + "\n" + "(006)" + mac_text(station(6)) + " " +
                   ll + "\n" + "(007)" + mac_text(station(7)) + " " + ll + "\n",
               SIGTERM);
    // The list stays MAC texts only.
    std::string list;
    for (int n = 1; n <= 7; n++) list += mac_text(station(n)) + "\r\n";
    EXPECT_EQ(read_file(list_path()), list);
}

// A real kernel's own neighbour discovery: an interface that speaks IPv6 only
// (no IPv4 address, so never ARP) is seen once it comes up and talks.
TEST_F(LearnEndToEndTest, AnIpv6OnlyInterfaceIsLearned) {
    BackgroundProcess watcher;
    ASSERT_NO_FATAL_FAILURE(start_watcher(watcher));
    ProcessResult mac =
        run_process(ns_->wrap({"cat", "/sys/class/net/" + send_if_ + "/address"}), {}, seconds(10));
    ASSERT_TRUE(mac.exited && mac.exit_status == 0) << describe(mac);
    std::string sender = mac.out.substr(0, 17);
    for (char& c : sender) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // IPv6 on at both ends: duplicate-address detection and router
    // solicitation at once, then neighbour solicitation for the ping.
    for (const std::string& end : {send_if_, watch_if_}) {
        ASSERT_TRUE(
            ns_->run({"sh", "-c", "echo 0 > /proc/sys/net/ipv6/conf/$0/disable_ipv6", end}));
    }
    const std::regex learned("\\(\\d{3}\\)" + sender + " (::|fe80::[0-9a-f:]+)\n");
    std::smatch m;
    auto deadline = std::chrono::steady_clock::now() + seconds(30);
    while (!std::regex_search(watcher.out(), m, learned) &&
           std::chrono::steady_clock::now() < deadline) {
        run_process(ns_->wrap({"ping", "-6", "-c", "1", "-W", "1", "ff02::1%" + send_if_}), {},
                    seconds(10));
        watcher.wait_for_stdout(sender, std::chrono::milliseconds(500));
    }
    ProcessResult r = watcher.stop(SIGTERM, seconds(10));
    EXPECT_TRUE(std::regex_search(r.out, m, learned)) << describe(r);
    // Learned once, whatever else it sent.
    EXPECT_EQ(r.out.find(sender), r.out.rfind(sender)) << r.out;
    EXPECT_NE(read_file(list_path()).find(sender + "\r\n"), std::string::npos);
}

}  // namespace
