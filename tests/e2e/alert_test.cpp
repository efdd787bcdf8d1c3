// Alert mode end to end: the built watcher with its real mail library in a
// throwaway namespace, real ARP frames on a veth pair, a real SMTP server on
// the namespace's loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "frames.h"
#include "mail_reader.h"
#include "segment.h"
#include "smtp_sink.h"

namespace {

using std::chrono::seconds;

const std::string kKnown1 = "02:00:00:00:00:01";
const std::string kKnown2 = "02:00:00:00:00:02";
const std::string kStranger1 = "02:00:5E:00:0A:01";
const std::string kStranger2 = "02:00:5E:00:0A:02";

class AlertEndToEndTest : public SegmentTest {
  protected:
    void SetUp() override {
        SegmentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(write_file(dir_.file("mac_list.txt"), kKnown1 + "\r\n" + kKnown2 + "\r\n"));
    }

    void write_settings(const std::string& server) {
        // Written on Windows by the operator: CR LF line ends.
        ASSERT_TRUE(write_file(dir_.file("quorvale_mon.ini"),
                               server + "\r\nops@example.test; sec@example.test\r\n"
                                        "watcher@example.test\r\nUnregistered station\r\n"));
    }

    void start_watcher() { SegmentTest::start_watcher(watcher_, "-a"); }

    // Waits for `expected_out` on standard output and then for the alert log
    // to hold `expected_log` (its line comes last in an alert), then ends the
    // watcher.
    ProcessResult stop_after(const std::string& expected_out, const std::string& expected_log) {
        bool seen = watcher_.wait_for_stdout(expected_out, seconds(60));
        auto deadline = std::chrono::steady_clock::now() + seconds(10);
        while (seen && read_file(dir_.file("mac_alert.txt")) != expected_log &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ProcessResult r = watcher_.stop(SIGTERM, seconds(10));
        EXPECT_TRUE(seen) << describe(r);
        EXPECT_EQ(r.signal, SIGTERM);
        return r;
    }

    // Ends before the segment's namespace goes.
    BackgroundProcess watcher_;
};

TEST_F(AlertEndToEndTest, UnregisteredStationsAreReportedMailedAndLogged) {
    SmtpSink sink;
    ASSERT_TRUE(sink.start("127.0.0.1", ns_.get())) << sink.error();
    write_settings("127.0.0.1:" + std::to_string(sink.port()));
    start_watcher();

    // Registered frames sit between the others, so the last alert shows that
    // they have all been handled.
    send_frames({kKnown1 + ",10.9.0.1", kStranger1 + ",10.9.0.50", kKnown2 + ",10.9.0.2",
                 kStranger2 + ",0.0.0.0", kKnown1 + ",10.9.0.1,op=reply",
                 kStranger1 + ",10.9.0.51,op=reply"});

    const std::string expected_out = "Alert :" + kStranger1 + " 10.9.0.50\nsend ok\n" +
                                     "Alert :" + kStranger2 + " 0.0.0.0\nsend ok\n" +
                                     "Alert :" + kStranger1 + " 10.9.0.51\nsend ok\n";
    const std::string expected_log =
        kStranger1 + " 10.9.0.50\r\n" + kStranger2 + " 0.0.0.0\r\n" + kStranger1 + " 10.9.0.51\r\n";
    ProcessResult r = stop_after(expected_out, expected_log);
    EXPECT_EQ(r.out, expected_out);
    EXPECT_EQ(r.err.find("not logged"), std::string::npos) << r.err;

    // The frame's line first, then what the inventory knows: these
    // strangers' addresses are locally administered, and the first one's
    // second alert names the address it used before.
    struct Expected {
        std::string mac, ip, others;
    };
    const Expected expected_mails[] = {{kStranger1, "10.9.0.50", "none"},
                                       {kStranger2, "0.0.0.0", "none"},
                                       {kStranger1, "10.9.0.51", "10.9.0.50"}};
    ASSERT_TRUE(sink.wait_for_mails(3, seconds(30)));
    std::vector<ReceivedMail> mails = sink.mails();
    ASSERT_EQ(mails.size(), 3u);
    for (size_t i = 0; i < mails.size(); i++) {
        SCOPED_TRACE("mail " + std::to_string(i + 1));
        EXPECT_EQ(mails[i].mail_from, "watcher@example.test");
        EXPECT_EQ(mails[i].recipients,
                  (std::vector<std::string>{"ops@example.test", "sec@example.test"}));
        MailPart message = parse_part(mails[i].message);
        EXPECT_EQ(message.headers["subject"], "Unregistered station " + expected_mails[i].ip);
        EXPECT_TRUE(
            std::regex_match(body_text(message),
                             std::regex(expected_mails[i].mac + " " + expected_mails[i].ip +
                                        "\r\nVendor: randomised address\r\nFirst seen: [0-9-]{10} "
                                        "[0-9:]{8} UTC\r\nOther addresses lately: " +
                                        expected_mails[i].others)))
            << body_text(message);
    }

    EXPECT_EQ(read_file(dir_.file("mac_alert.txt")), expected_log);
    // Alert mode never writes the list.
    EXPECT_EQ(read_file(dir_.file("mac_list.txt")), kKnown1 + "\r\n" + kKnown2 + "\r\n");
}

TEST_F(AlertEndToEndTest, UnreachableMailServerStillLogsTheAlert) {
    // Nothing listens anywhere in the fresh namespace: the connection is refused.
    write_settings("127.0.0.1:2525");
    ASSERT_TRUE(write_file(dir_.file("mac_alert.txt"), kStranger2 + " 10.9.0.7\r\n"));
    start_watcher();

    send_frames({kKnown2 + ",10.9.0.2", kStranger1 + ",10.9.0.60"});

    const std::string alert_line = "Alert :" + kStranger1 + " 10.9.0.60\n";
    const std::string expected_log = kStranger2 + " 10.9.0.7\r\n" + kStranger1 + " 10.9.0.60\r\n";
    ProcessResult r = stop_after(alert_line + "send error ", expected_log);
    std::smatch m;
    const std::regex shape("Alert :" + kStranger1 + " 10\\.9\\.0\\.60\nsend error ([^\n]+)\n");
    ASSERT_TRUE(std::regex_match(r.out, m, shape)) << r.out;
    EXPECT_LE(m[1].length(), 82);

    EXPECT_EQ(read_file(dir_.file("mac_alert.txt")), expected_log);
}

// Stopped as systemctl stop does while an alert's mail waits on a server
// that never greets: the alert is in the log all the same.
TEST_F(AlertEndToEndTest, StoppedDuringAStalledMailTheAlertIsLogged) {
    int port = 0;
    const int silent = ns_->silent_listener("127.0.0.1", &port);
    ASSERT_GE(silent, 0) << "cannot listen in the namespace";
    write_settings("127.0.0.1:" + std::to_string(port));
    start_watcher();
    send_frames({kStranger1 + ",10.9.0.70"});
    EXPECT_TRUE(watcher_.wait_for_stdout("Alert :" + kStranger1 + " 10.9.0.70\n", seconds(20)))
        << watcher_.describe();
    // The log line comes right after the console line, while the mail waits
    // 10 s for a greeting.
    const std::string logged = kStranger1 + " 10.9.0.70\r\n";
    auto deadline = std::chrono::steady_clock::now() + seconds(8);
    while (read_file(dir_.file("mac_alert.txt")) != logged &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ProcessResult r = watcher_.stop(SIGTERM, seconds(10));
    close(silent);
    EXPECT_EQ(r.signal, SIGTERM) << describe(r);
    // Stopped while the mail was still waiting: no outcome line.
    EXPECT_EQ(r.out, "Alert :" + kStranger1 + " 10.9.0.70\n") << describe(r);
    EXPECT_EQ(read_file(dir_.file("mac_alert.txt")), logged);
}

// A stranger seen only through neighbour discovery raises the whole alert
// with its IPv6 text; a registered station speaking IPv6 raises nothing.
TEST_F(AlertEndToEndTest, NeighbourDiscoveryFromAStrangerIsAlertedWithItsIpv6Text) {
    SmtpSink sink;
    ASSERT_TRUE(sink.start("127.0.0.1", ns_.get())) << sink.error();
    write_settings("127.0.0.1:" + std::to_string(sink.port()));
    start_watcher();
    const Ip6 address = ip6_of({0x2001, 0xdb8, 0, 0, 0, 0, 0, 5});
    const Mac known = mac_of(0x020000000001ull);
    const Mac stranger = mac_of(0x02005E000A01ull);
    send_frames({"hex:" + hex_text(icmpv6_frame(known, ND_NEIGHBOUR_SOLICITATION, address)),
                 "hex:" + hex_text(icmpv6_frame(stranger, ND_NEIGHBOUR_ADVERTISEMENT, address)),
                 "hex:" + hex_text(icmpv6_frame(known, ND_ROUTER_SOLICITATION, address))});
    const std::string expected_out = "Alert :" + kStranger1 + " 2001:db8::5\nsend ok\n";
    const std::string expected_log = kStranger1 + " 2001:db8::5\r\n";
    ProcessResult r = stop_after(expected_out, expected_log);
    EXPECT_EQ(r.out, expected_out);
    EXPECT_EQ(read_file(dir_.file("mac_alert.txt")), expected_log);
    ASSERT_TRUE(sink.wait_for_mails(1, seconds(30)));
    std::vector<ReceivedMail> mails = sink.mails();
    ASSERT_EQ(mails.size(), 1u);
    MailPart message = parse_part(mails[0].message);
    EXPECT_EQ(message.headers["subject"], "Unregistered station 2001:db8::5");
    const std::string body = body_text(message);
    EXPECT_EQ(body.substr(0, body.find('\r')), kStranger1 + " 2001:db8::5") << body;
}

// Under an address-space limit (ulimit -v, systemd's LimitAS=) the ring is
// sized so that the first mails still find a thread and memory: every alert
// gets its outcome line, and the watcher never aborts. The limits are those
// where it used to die at the first alert, and where a server given by name
// was "not found" for want of a thread.
TEST_F(AlertEndToEndTest, TightAddressSpaceNeverAbortsAnAlert) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: the program cannot "
                    "start under any address-space limit";
#endif
    SmtpSink sink;
    ASSERT_TRUE(sink.start("127.0.0.1", ns_.get())) << sink.error();
    // The server by name, looked up through the system's resolver on a
    // thread of libcurl's, as most operators give it.
    ASSERT_TRUE(ns_->set_hosts("127.0.0.1 localhost\n127.0.0.1 mail.quorvale.test\n"));
    write_settings("mail.quorvale.test:" + std::to_string(sink.port()));
    int sent = 0;
    for (const char* limit_kb : {"34000", "38000", "45000", "52000", "60000", "72000"}) {
        SCOPED_TRACE(limit_kb);
        BackgroundProcess watcher;
        SegmentTest::start_watcher(
            watcher, {"sh", "-c", std::string("ulimit -v ") + limit_kb + " && exec \"$0\" -a",
                      QUORVALE_MON_PATH});
        if (HasFatalFailure()) return;
        send_frames({kStranger1 + ",10.9.0.80", kStranger2 + ",10.9.0.81"});
        // The outcome line is written whole: once it begins, it is there.
        const bool both =
            watcher.wait_for_stdout("Alert :" + kStranger2 + " 10.9.0.81\nsend ", seconds(60));
        ProcessResult r = watcher.stop(SIGTERM, seconds(10));
        EXPECT_TRUE(both) << describe(r);
        EXPECT_EQ(r.signal, SIGTERM) << describe(r);
        // Each alert gets its outcome, and a failed mail names the memory it
        // lacked: never the name, the certificates or a delivery in doubt.
        static const std::regex outcome(
            "Alert :[0-9A-F:]{17} 10\\.9\\.0\\.8[01]\n"
            "send (ok|error (no thread to look up the mail server: out of memory|not enough "
            "memory to (send the mail|set up TLS for the mail)) \\(address-space limit\\?\\))\n");
        std::string rest = r.out;
        int alerts = 0;
        for (std::smatch m; std::regex_search(rest, m, outcome); rest = m.suffix()) {
            EXPECT_EQ(m.position(), 0) << describe(r);
            alerts++;
            if (m[1] == "ok") sent++;
        }
        EXPECT_EQ(alerts, 2) << describe(r);
        EXPECT_EQ(rest, "") << describe(r);
    }
    // Small stacks for the library's threads: most limits still mail.
    EXPECT_GT(sent, 0);
}

// A service manager that never reads its notification socket (stuck, or the
// variable leaked into a child's environment): the watcher's status and
// watchdog messages find its queue full (here at once: the namespace lets a
// socket queue one datagram). They must hold up neither the alerts nor the
// exit when the interface goes.
TEST_F(AlertEndToEndTest, DeafNotificationSocketHoldsNothingUp) {
    ProcessResult set =
        run_process(ns_->wrap({"sysctl", "-qw", "net.unix.max_dgram_qlen=0"}), {}, seconds(10));
    ASSERT_TRUE(set.exited && set.exit_status == 0) << describe(set);
    const std::string socket_path = dir_.file("notify");
    BackgroundProcess deaf;
    ASSERT_TRUE(deaf.start(ns_->wrap({"python3", "-c",
                                      "import socket, sys, time\n"
                                      "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
                                      "s.bind(sys.argv[1])\n"
                                      "print('bound', flush=True)\n"
                                      "time.sleep(600)\n",
                                      socket_path})));
    ASSERT_TRUE(deaf.wait_for_stdout("bound", seconds(20))) << deaf.describe();

    SegmentTest::start_watcher(watcher_,
                               {"env", "NOTIFY_SOCKET=" + socket_path, QUORVALE_MON_PATH, "-a"});
    if (HasFatalFailure()) return;
    // READY=1 fills the queue. The first status and watchdog messages go
    // once the watcher has watched a second.
    send_frames({kStranger1 + ",10.9.0.60"});
    ASSERT_TRUE(watcher_.wait_for_stdout("Alert :" + kStranger1 + " 10.9.0.60\n", seconds(20)))
        << watcher_.describe();
    std::this_thread::sleep_for(seconds(2));

    // No mail server is set: every alert's mail fails at once, so the alerts
    // come as fast as the watcher handles them.
    const long kStrangers = 1500;
    ProcessResult sent = run_process(ns_->wrap({tool_path("arp_send"), send_if_, "--flood",
                                                "02:10:00:00:00:00", std::to_string(kStrangers)}),
                                     {}, seconds(30));
    ASSERT_TRUE(sent.exited && sent.exit_status == 0) << describe(sent);
    const std::string last = "Alert :" + mac_text(0x021000000000ull + kStrangers - 1) + " 10.0." +
                             std::to_string((kStrangers - 1) >> 8) + "." +
                             std::to_string((kStrangers - 1) & 0xFF) + "\n";
    EXPECT_TRUE(watcher_.wait_for_stdout(last, seconds(60))) << watcher_.describe();

    // The interface goes: the capture ends and the watcher with it.
    ProcessResult removed =
        run_process(ns_->wrap({"ip", "link", "del", send_if_}), {}, seconds(10));
    ASSERT_TRUE(removed.exited && removed.exit_status == 0) << describe(removed);
    ProcessResult r = watcher_.wait(seconds(20));
    EXPECT_TRUE(r.exited && r.exit_status == 0) << describe(r);
    EXPECT_NE(r.err.find("The capture on " + watch_if_ + " ended"), std::string::npos)
        << describe(r);
    size_t alerts = 0;
    for (size_t at = r.out.find("Alert :"); at != std::string::npos;
         at = r.out.find("Alert :", at + 1))
        alerts++;
    EXPECT_EQ(alerts, static_cast<size_t>(kStrangers + 1));
    deaf.stop(SIGTERM);
}

// A hold-down of one minute (the fifth settings line): each stranger's
// alerts are all shown and logged, but mailed once a minute; the mail after
// the minute counts what was held. Waits the minute out once.
using SlowAlertEndToEndTest = AlertEndToEndTest;
TEST_F(SlowAlertEndToEndTest, HoldDownMailsEachStationOnceAMinute) {
    SmtpSink sink;
    ASSERT_TRUE(sink.start("127.0.0.1", ns_.get())) << sink.error();
    ASSERT_TRUE(write_file(dir_.file("quorvale_mon.ini"),
                           "127.0.0.1:" + std::to_string(sink.port()) +
                               "\r\nops@example.test\r\nwatcher@example.test\r\n"
                               "Unregistered station\r\n1\r\n"));
    start_watcher();
    send_frames({kStranger1 + ",10.9.0.90", kStranger1 + ",10.9.0.91", kStranger2 + ",10.9.0.92",
                 kStranger1 + ",10.9.0.93"});
    ASSERT_TRUE(
        watcher_.wait_for_stdout("Alert :" + kStranger1 + " 10.9.0.93\nsend held", seconds(60)))
        << watcher_.describe();
    ASSERT_TRUE(sink.wait_for_mails(2, seconds(30)));

    // The minute passes; the next alert of the first stranger is mailed.
    std::this_thread::sleep_for(seconds(61));
    send_frames({kStranger1 + ",10.9.0.94"});
    const std::string expected_log = kStranger1 + " 10.9.0.90\r\n" + kStranger1 + " 10.9.0.91\r\n" +
                                     kStranger2 + " 10.9.0.92\r\n" + kStranger1 + " 10.9.0.93\r\n" +
                                     kStranger1 + " 10.9.0.94\r\n";
    ProcessResult r = stop_after("Alert :" + kStranger1 + " 10.9.0.94\nsend ok\n", expected_log);
    const std::string shape =
        "Alert :" + kStranger1 + " 10\\.9\\.0\\.90\nsend ok\n" + "Alert :" + kStranger1 +
        " 10\\.9\\.0\\.91\nsend held: last mail [0-9]+ s ago\n" + "Alert :" + kStranger2 +
        " 10\\.9\\.0\\.92\nsend ok\n" + "Alert :" + kStranger1 +
        " 10\\.9\\.0\\.93\nsend held: last mail [0-9]+ s ago\n" + "Alert :" + kStranger1 +
        " 10\\.9\\.0\\.94\nsend ok\n";
    EXPECT_TRUE(std::regex_match(r.out, std::regex(shape))) << r.out;
    EXPECT_EQ(read_file(dir_.file("mac_alert.txt")), expected_log);

    ASSERT_TRUE(sink.wait_for_mails(3, seconds(30)));
    std::vector<ReceivedMail> mails = sink.mails();
    ASSERT_EQ(mails.size(), 3u);
    // The lines before what the inventory adds ("Vendor: ...").
    auto first_lines = [](const ReceivedMail& mail) {
        const std::string body = body_text(parse_part(mail.message));
        return body.substr(0, body.find("\r\nVendor: "));
    };
    EXPECT_EQ(first_lines(mails[0]), kStranger1 + " 10.9.0.90");
    EXPECT_EQ(first_lines(mails[1]), kStranger2 + " 10.9.0.92");
    EXPECT_EQ(first_lines(mails[2]),
              kStranger1 + " 10.9.0.94\r\n2 alerts for this station held since the previous mail");
}

}  // namespace
