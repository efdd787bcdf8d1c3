// Conflicts and spoofing with real attack tools: a gateway, a victim and an
// attacker, each a namespace of its own, on a bridge that forwards every
// frame to every port (learning off: a mirror port), and the built watcher
// capturing on the mirror. Every station is on the list: the MAC list alone
// says nothing of these attacks.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "mail_reader.h"
#include "segment.h"
#include "smtp_sink.h"

namespace {

using std::chrono::seconds;

const std::string kGateway = "02:00:00:00:07:01";
const std::string kVictim = "02:00:00:00:07:02";
const std::string kAttacker = "02:00:00:00:07:03";
const std::string kStranger = "02:00:5E:00:07:99";
constexpr const char* kArpspoof = "/usr/sbin/arpspoof";
constexpr const char* kPython = "/usr/bin/python3";  // Debian's, with python3-scapy

class SpoofingTest : public SegmentTest {
  protected:
    void SetUp() override {
        SegmentTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(access(kArpspoof, X_OK), 0) << "dsniff's arpspoof is not installed";
        // No frames of the bridge's own: IPv6 off before it exists.
        ASSERT_TRUE(ns_->run({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}));
        ASSERT_TRUE(ns_->run({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}));
        ASSERT_TRUE(ns_->run({"ip", "link", "add", "br0", "type", "bridge", "ageing_time", "0"}));
        ASSERT_TRUE(ns_->run({"ip", "link", "set", "br0", "up"}));
        add_port(send_if_);
        gateway_ = add_host("gw", kGateway, "10.7.0.1/24");
        victim_ = add_host("vi", kVictim, "10.7.0.2/24");
        attacker_ = add_host("at", kAttacker, "10.7.0.3/24");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(sink_.start("127.0.0.1", ns_.get())) << sink_.error();
        ASSERT_TRUE(write_file(dir_.file("mac_list.txt"),
                               kGateway + "\r\n" + kVictim + "\r\n" + kAttacker + "\r\n"));
        ASSERT_TRUE(write_file(dir_.file("quorvale_mon.ini"),
                               "127.0.0.1:" + std::to_string(sink_.port()) +
                                   "\r\nops@example.test\r\nwatcher@example.test\r\n"
                                   "Station watch\r\n"));
        SegmentTest::start_watcher(watcher_, "-a");
    }

    // A bridge port that forwards every frame to every other port.
    void add_port(const std::string& port) {
        ASSERT_TRUE(ns_->run({"ip", "link", "set", port, "master", "br0"}));
        ASSERT_TRUE(ns_->run({"bridge", "link", "set", "dev", port, "learning", "off"}));
        ASSERT_TRUE(ns_->run({"ip", "link", "set", port, "up"}));
    }

    // A host in a namespace of its own, its card `name` on the bridge.
    std::unique_ptr<NetNamespace> add_host(const std::string& name, const std::string& mac,
                                           const std::string& cidr) {
        auto host = std::make_unique<NetNamespace>();
        EXPECT_TRUE(host->ok()) << host->error();
        const std::string port = "p-" + name;
        EXPECT_TRUE(ns_->run({"ip", "link", "add", port, "type", "veth", "peer", "name", name}));
        EXPECT_TRUE(ns_->run({"ip", "link", "set", name, "netns", host->name()}));
        add_port(port);
        EXPECT_TRUE(host->run({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}));
        EXPECT_TRUE(host->run({"ip", "link", "set", name, "address", mac}));
        EXPECT_TRUE(host->add_address(name, cidr));
        EXPECT_TRUE(host->run({"ip", "link", "set", name, "up"}));
        EXPECT_TRUE(host->wait_until_up(name));
        return host;
    }

    // `host` claims its address now, and then once a second, as a busy
    // station's ARP does: it holds it, and stays live while the test runs.
    void keep_talking(BackgroundProcess& talk, NetNamespace& host, const std::string& card,
                      const std::string& frame) {
        ProcessResult first =
            run_process(host.wrap({tool_path("arp_send"), card, frame}), {}, seconds(20));
        ASSERT_TRUE(first.exited && first.exit_status == 0) << first.out << first.err;
        const std::string loop = "while :; do " + tool_path("arp_send") + " " + card + " " + frame +
                                 " >/dev/null; sleep 1; done";
        ASSERT_TRUE(talk.start(host.wrap({"sh", "-c", loop})));
    }

    // Sends frames that scapy builds from `code`, in the attacker's namespace.
    void scapy(NetNamespace& host, const std::string& code) {
        ProcessResult r = run_process(
            host.wrap({kPython, "-c", "from scapy.all import *\nconf.verb = 0\n" + code}), {},
            seconds(60));
        ASSERT_TRUE(r.exited && r.exit_status == 0) << r.out << r.err;
    }

    void expect_line(const std::string& line) {
        EXPECT_TRUE(watcher_.wait_for_stdout(line + "\n", seconds(60)))
            << "waited for \"" << line << "\"\n"
            << watcher_.describe();
    }

    std::unique_ptr<NetNamespace> gateway_, victim_, attacker_;
    SmtpSink sink_;
    // End before the namespaces go.
    BackgroundProcess watcher_, gateway_talk_, victim_talk_, attack_;
};

// arpspoof from a listed station poisons the victim's entry for the gateway:
// the address is named as taken from its live holder, mailed and logged.
TEST_F(SpoofingTest, ArpspoofFromAListedStationIsAConflict) {
    keep_talking(gateway_talk_, *gateway_, "gw", kGateway + ",10.7.0.1");
    ASSERT_TRUE(
        attack_.start(attacker_->wrap({kArpspoof, "-i", "at", "-t", "10.7.0.2", "10.7.0.1"})));
    expect_line("Conflict :" + kAttacker + " 10.7.0.1 held by " + kGateway);
    ASSERT_TRUE(sink_.wait_for_mails(1, seconds(60))) << watcher_.describe();
    MailPart message = parse_part(sink_.mails()[0].message);
    EXPECT_EQ(message.headers["subject"], "Station watch Conflict 10.7.0.1");
    EXPECT_EQ(
        body_text(message).rfind("Conflict :" + kAttacker + " 10.7.0.1 held by " + kGateway, 0), 0u)
        << body_text(message);
    attack_.stop(SIGKILL);
    ProcessResult r = watcher_.stop(SIGTERM, seconds(20));
    // Every station is listed and no frame gives another's MAC.
    EXPECT_EQ(r.out.find("Alert :"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Mismatch :"), std::string::npos) << r.out;
    EXPECT_NE(read_file(dir_.file("mac_conflict.txt"))
                  .find(" Conflict :" + kAttacker + " 10.7.0.1 held by " + kGateway + "\r\n"),
              std::string::npos);
}

// Both ways (-r): the gateway's and the victim's addresses are both taken.
TEST_F(SpoofingTest, ArpspoofBothWaysNamesBothAddresses) {
    keep_talking(gateway_talk_, *gateway_, "gw", kGateway + ",10.7.0.1");
    keep_talking(victim_talk_, *victim_, "vi", kVictim + ",10.7.0.2");
    ASSERT_TRUE(attack_.start(
        attacker_->wrap({kArpspoof, "-i", "at", "-t", "10.7.0.2", "-r", "10.7.0.1"})));
    expect_line("Conflict :" + kAttacker + " 10.7.0.1 held by " + kGateway);
    expect_line("Conflict :" + kAttacker + " 10.7.0.2 held by " + kVictim);
}

// An ARP reply whose sender MAC is not its Ethernet source, both ways: a
// listed station pointing the victim at a stranger, and a stranger giving
// the gateway's MAC.
TEST_F(SpoofingTest, ForgedSenderMacsAreMismatches) {
    keep_talking(gateway_talk_, *gateway_, "gw", kGateway + ",10.7.0.1");
    scapy(*attacker_, "sendp(Ether(src='" + kAttacker + "', dst='" + kVictim +
                          "')/ARP(op=2, hwsrc='" + kStranger + "', psrc='10.7.0.1', hwdst='" +
                          kVictim + "', pdst='10.7.0.2'), iface='at')");
    expect_line("Alert :" + kStranger + " 10.7.0.1");
    expect_line("Mismatch :" + kStranger + " 10.7.0.1 sent by " + kAttacker);
    expect_line("Conflict :" + kStranger + " 10.7.0.1 held by " + kGateway);
    scapy(*attacker_, "sendp(Ether(src='" + kStranger + "', dst='" + kVictim +
                          "')/ARP(op=2, hwsrc='" + kVictim + "', psrc='10.7.0.2', hwdst='" +
                          kGateway + "', pdst='10.7.0.1'), iface='at')");
    expect_line("Mismatch :" + kVictim + " 10.7.0.2 sent by " + kStranger);
}

// IPv6: a forged advertisement for the gateway's address with the override
// flag, a target link-layer option naming a stranger, and a rogue router.
TEST_F(SpoofingTest, ForgedNeighbourDiscoveryIsNamed) {
    const std::string gateway_advert =
        "Ether(src='" + kGateway +
        "', dst='33:33:00:00:00:01')/IPv6(src='fe80::1', "
        "dst='ff02::1')/ICMPv6ND_NA(tgt='2001:db8::1', R=1, O=1)/ICMPv6NDOptDstLLAddr(lladdr='" +
        kGateway + "')";
    const std::string gateway_router =
        "Ether(src='" + kGateway +
        "', dst='33:33:00:00:00:01')/IPv6(src='fe80::1', "
        "dst='ff02::1')/ICMPv6ND_RA()/ICMPv6NDOptSrcLLAddr(lladdr='" +
        kGateway + "')";
    scapy(*gateway_, "sendp([" + gateway_router + ", " + gateway_advert + "], iface='gw')");
    scapy(*attacker_,
          "sendp([Ether(src='" + kAttacker + "', dst='" + kVictim +
              "')/IPv6(src='fe80::3', dst='fe80::2')/ICMPv6ND_NA(tgt='2001:db8::1', R=1, S=0, "
              "O=1)/ICMPv6NDOptDstLLAddr(lladdr='" +
              kAttacker +
              "'),"
              " Ether(src='" +
              kAttacker + "', dst='" + kVictim +
              "')/IPv6(src='fe80::3', dst='fe80::2')/ICMPv6ND_NA(tgt='2001:db8::7', "
              "O=1)/ICMPv6NDOptDstLLAddr(lladdr='" +
              kStranger +
              "'),"
              " Ether(src='" +
              kAttacker +
              "', dst='33:33:00:00:00:01')/IPv6(src='fe80::3', "
              "dst='ff02::1')/ICMPv6ND_RA(prf=1, routerlifetime=1800)/ICMPv6NDOptSrcLLAddr("
              "lladdr='" +
              kAttacker +
              "')/ICMPv6NDOptPrefixInfo(prefix='2001:db8:bad::', "
              "prefixlen=64)], iface='at')");
    expect_line("Conflict :" + kAttacker + " 2001:db8::1 held by " + kGateway);
    expect_line("Alert :" + kStranger + " fe80::3");
    expect_line("Mismatch :" + kStranger + " 2001:db8::7 sent by " + kAttacker);
    expect_line("Router :" + kAttacker + " fe80::3");
}

}  // namespace
