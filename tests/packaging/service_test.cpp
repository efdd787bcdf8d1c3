// The service as systemd runs it: the package built from the tree, installed
// in a container booted with a real systemd (BootedContainer), watching an
// interface with a dash in its name on a veth pair of the test's own, with a
// real SMTP server on the segment's loopback. A container has no udev, so
// the unit's binding to the interface's device is masked there by the
// package's generator; what that binding does on a host with udev no
// container can show.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "booted_container.h"
#include "built_package.h"
#include "mail_reader.h"
#include "netns.h"
#include "process.h"
#include "smtp_sink.h"

namespace {

using namespace std::chrono_literals;

const std::string kPackageDir = QUORVALE_PACKAGE_DIR;
const std::string kUnit = "quorvale-mon@br\\x2dlan.service";
const std::string kKnown = "02:00:00:00:00:01";
const std::string kStranger = "02:00:5E:00:0A:01";
const std::string kAlertId = "da69a9c9108842cb8a056c356b63f5e0";
const std::string kConflictId = "8da087dbc6274d8382ab0d7fbead3194";

// One field of a journal entry that `journalctl -o json` printed.
std::string field_of(const std::string& json_line, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(json_line, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return "";
    return m[1].str();
}

class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string why = BootedContainer::unavailable_reason();
        if (!why.empty()) GTEST_SKIP() << why;
        deb_ = built_package_file(kPackageDir);
        ASSERT_FALSE(deb_.empty()) << "no package in " << kPackageDir;
        ns_ = std::make_unique<NetNamespace>();
        ASSERT_TRUE(ns_->ok()) << ns_->error();
        ASSERT_TRUE(ns_->add_veth("br-lan", "qsend"));
        container_ = std::make_unique<BootedContainer>();
        ASSERT_TRUE(container_->boot(*ns_)) << container_->error();
        std::filesystem::copy_file(deb_, container_->root() + "/root/quorvale-mon.deb");
        std::string said;
        ASSERT_TRUE(container_->sh("dpkg -i /root/quorvale-mon.deb", &said)) << said;
    }
    void TearDown() override {
        container_.reset();
        sink_.reset();
        ns_.reset();
    }

    // A mail server on the segment's loopback and the interface's folder.
    void prepare() {
        sink_ = std::make_unique<SmtpSink>();
        ASSERT_TRUE(sink_->start("127.0.0.1", ns_.get())) << sink_->error();
        prepare_folder(sink_->port());
    }

    // The interface's folder with the known station and the mail settings.
    void prepare_folder(int smtp_port) {
        std::string said;
        ASSERT_TRUE(container_->sh(
            "mkdir -p /var/lib/quorvale-mon/br-lan && cd "
            "/var/lib/quorvale-mon/br-lan && printf '" +
                kKnown +
                "\\r\\n' > mac_list.txt && printf '127.0.0.1:" + std::to_string(smtp_port) +
                "\\r\\nops@example.test\\r\\nwatcher@example.test\\r\\n"
                "Unregistered station\\r\\n' > quorvale_mon.ini",
            &said))
            << said;
    }

    std::string show(const std::string& property) {
        ProcessResult r = container_->run({"systemctl", "show", "-p", property, "--value", kUnit});
        return r.out.substr(0, r.out.find('\n'));
    }

    // Waits (bounded) until `command` run inside prints something with `text`.
    bool wait_for_output(const std::string& command, const std::string& text,
                         std::chrono::seconds timeout, std::string* out) {
        for (auto deadline = std::chrono::steady_clock::now() + timeout;;) {
            container_->sh(command, out);
            if (out->find(text) != std::string::npos) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(250ms);
        }
    }

    void send_frames(const std::vector<std::string>& frames) {
        std::vector<std::string> argv = {tool_path("arp_send"), "qsend"};
        argv.insert(argv.end(), frames.begin(), frames.end());
        ProcessResult r = run_process(ns_->wrap(argv), {}, 20s);
        ASSERT_TRUE(r.exited && r.exit_status == 0) << describe(r);
    }

    std::string deb_;
    std::unique_ptr<NetNamespace> ns_;
    std::unique_ptr<SmtpSink> sink_;
    std::unique_ptr<BootedContainer> container_;
};

// Enabled under its escaped name, the instance watches br-lan from its
// unescaped folder; start returns once it listens (Type=notify), and a start
// that cannot get there fails. The exposure stays under 2.0.
TEST_F(ServiceTest, ReadyOnlyOnceItListensOnAnInterfaceWithADash) {
    prepare();
    std::string said;
    ASSERT_TRUE(container_->sh("systemctl enable --now '" + kUnit + "'", &said)) << said;
    // No udev here: the generator masked the device binding.
    EXPECT_TRUE(
        container_->sh("test \"$(readlink /run/systemd/generator/quorvale-mon@.service.d/"
                       "interface-device.conf)\" = /dev/null"));
    EXPECT_EQ(show("ActiveState"), "active");
    EXPECT_EQ(show("SubState"), "running");
    ASSERT_TRUE(container_->sh("journalctl -u '" + kUnit + "' -o cat", &said));
    EXPECT_NE(said.find("listening on br-lan"), std::string::npos) << said;
    EXPECT_TRUE(container_->sh("test -f /var/lib/quorvale-mon/br-lan/mac_list.txt"));

    // Enabled, it is pulled in at the next boot even without device units.
    ASSERT_TRUE(container_->sh("systemctl daemon-reload"));
    EXPECT_TRUE(
        container_->sh("test -L '/run/systemd/generator/multi-user.target.wants/" + kUnit + "'"));

    // An interface that is not there: the start fails, it is not "active".
    EXPECT_FALSE(container_->sh("systemctl start quorvale-mon@nosuch.service", &said)) << said;
    container_->sh("systemctl stop quorvale-mon@nosuch.service");

    ASSERT_TRUE(container_->sh("systemd-analyze security '" + kUnit + "'", &said)) << said;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(said, m, std::regex("Overall exposure level for .*: ([0-9.]+)")))
        << said;
    EXPECT_LE(std::stod(m[1]), 2.0) << said;
}

// An instance named with an unescaped dash is the interface "br/lan" to
// systemd. The start fails, and the journal's first error line says why and
// how to name it; the unit is not started again, and the folders systemd
// made for that name are gone.
TEST_F(ServiceTest, UnescapedDashIsRefusedAndLeavesNoFolder) {
    const std::string unit = "quorvale-mon@br-lan.service";
    std::string said;
    EXPECT_FALSE(container_->sh("systemctl start " + unit, &said)) << said;
    ASSERT_TRUE(container_->sh("journalctl -u " + unit + " -p err -o cat", &said));
    EXPECT_EQ(said.substr(0, said.find('\n')),
              "\"br/lan\" is no interface name: no interface name holds a \"/\". Under systemd, "
              "name the instance as systemd-escape names it: "
              "quorvale-mon@$(systemd-escape br-lan)")
        << said;
    ProcessResult state =
        container_->run({"systemctl", "show", "-p", "ActiveState,ExecMainStatus,NRestarts", unit});
    EXPECT_EQ(state.out, "NRestarts=0\nExecMainStatus=78\nActiveState=failed\n") << state.out;
    EXPECT_TRUE(
        container_->sh("test ! -e /var/lib/quorvale-mon/br && "
                       "test ! -e /var/lib/private/quorvale-mon/br",
                       &said))
        << said;
    // The folders of other instances stay where they are.
    EXPECT_TRUE(
        container_->sh("test -d /var/lib/private/quorvale-mon || test -d /var/lib/quorvale-mon"));
}

// In the journal every line has its priority and a frame's line its fields;
// the status line counts what happened.
TEST_F(ServiceTest, JournalHasPrioritiesFieldsAndTheStatusLine) {
    prepare();
    std::string said;
    ASSERT_TRUE(container_->sh("systemctl enable --now '" + kUnit + "'", &said)) << said;
    send_frames({kKnown + ",10.9.0.1", kStranger + ",10.9.0.50"});
    ASSERT_TRUE(sink_->wait_for_mails(1, 30s));

    const std::string alerts = "journalctl -u '" + kUnit + "' -p warning -o json";
    ASSERT_TRUE(wait_for_output(alerts, "Alert :", 30s, &said)) << said;
    std::istringstream lines(said);
    std::vector<std::string> warnings;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] == '{') warnings.push_back(line);
    }
    ASSERT_EQ(warnings.size(), 1u) << said;
    EXPECT_EQ(field_of(warnings[0], "MESSAGE"), "Alert :" + kStranger + " 10.9.0.50");
    EXPECT_EQ(field_of(warnings[0], "PRIORITY"), "4");
    EXPECT_EQ(field_of(warnings[0], "MESSAGE_ID"), kAlertId);
    EXPECT_EQ(field_of(warnings[0], "STATION_MAC"), kStranger);
    EXPECT_EQ(field_of(warnings[0], "STATION_IP"), "10.9.0.50");
    EXPECT_EQ(field_of(warnings[0], "INTERFACE"), "br-lan");
    // What the inventory knows: this stranger's address is locally
    // administered, and it was first heard now.
    EXPECT_EQ(field_of(warnings[0], "STATION_VENDOR"), "randomised address");
    EXPECT_TRUE(std::regex_match(field_of(warnings[0], "STATION_FIRST_SEEN"),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}")))
        << warnings[0];

    // One station's history: its alert and the mail's outcome.
    ASSERT_TRUE(
        wait_for_output("journalctl -o json STATION_MAC=" + kStranger, "send ok", 30s, &said))
        << said;
    EXPECT_NE(said.find("\"MESSAGE\":\"send ok\""), std::string::npos) << said;
    EXPECT_NE(said.find("\"PRIORITY\":\"6\""), std::string::npos) << said;
    EXPECT_EQ(said.find(kKnown), std::string::npos) << said;

    // An address taken from its live holder: the other MAC in a field of
    // its own.
    send_frames({kKnown + ",10.9.0.1", kStranger + ",10.9.0.1"});
    const std::string conflicts = "journalctl -o json MESSAGE_ID=" + kConflictId;
    ASSERT_TRUE(wait_for_output(conflicts, "Conflict :", 30s, &said)) << said;
    const std::string conflict = said.substr(said.find('{'));
    EXPECT_EQ(field_of(conflict, "MESSAGE"),
              "Conflict :" + kStranger + " 10.9.0.1 held by " + kKnown);
    EXPECT_EQ(field_of(conflict, "PRIORITY"), "4");
    EXPECT_EQ(field_of(conflict, "STATION_MAC"), kStranger);
    EXPECT_EQ(field_of(conflict, "STATION_IP"), "10.9.0.1");
    EXPECT_EQ(field_of(conflict, "OTHER_MAC"), kKnown);
    EXPECT_EQ(field_of(conflict, "INTERFACE"), "br-lan");

    ASSERT_TRUE(wait_for_output("systemctl show -p StatusText --value '" + kUnit + "'",
                                "mails 3 sent", 30s, &said))
        << said;
    EXPECT_TRUE(std::regex_search(
        said, std::regex("^br-lan: [0-9]+ frames, 2 strangers, 1 conflicts, 0 mismatches, 0 new "
                         "routers, mails 3 sent 0 failed 0 held, 0 dropped\n")))
        << said;
}

// A watcher that stops answering is killed and started again.
TEST_F(ServiceTest, HungWatcherIsRestartedByTheWatchdog) {
    prepare();
    std::string said;
    // The unit's minute, shortened for the test.
    ASSERT_TRUE(
        container_->sh("mkdir -p '/run/systemd/system/" + kUnit +
                           ".d' && printf '[Service]\\nWatchdogSec=3s\\nRestartSec=1s\\n' > "
                           "'/run/systemd/system/" +
                           kUnit + ".d/watchdog.conf' && systemctl daemon-reload",
                       &said))
        << said;
    ASSERT_TRUE(container_->sh("systemctl start '" + kUnit + "'", &said)) << said;
    const std::string hung = show("MainPID");
    ASSERT_NE(hung, "0");
    ASSERT_TRUE(container_->sh("kill -STOP " + hung));
    ASSERT_TRUE(
        wait_for_output("systemctl show -p NRestarts --value '" + kUnit + "'", "1", 60s, &said))
        << said;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         show("ActiveState") != "active" && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(show("ActiveState"), "active");
    EXPECT_NE(show("MainPID"), hung);
    ASSERT_TRUE(container_->sh("journalctl -u '" + kUnit + "' -o cat", &said));
    EXPECT_NE(said.find("Watchdog timeout"), std::string::npos) << said;
}

// The fleet recipe's commands (doc/fleets.md), run as they stand (the box
// and the collector being one machine here): the alerts reach the collector
// with their fields.
TEST_F(ServiceTest, FleetRecipeBringsAlertsToTheCollector) {
    // The recipe's shell blocks, apt-get lines aside (the package is on this
    // machine already), sudo dropped, the collector's name this machine's.
    std::ifstream recipe(std::string(QUORVALE_TEST_SOURCE_DIR) + "/../doc/fleets.md");
    std::string line, script;
    bool in_block = false;
    while (std::getline(recipe, line)) {
        if (line.rfind("```", 0) == 0) {
            in_block = !in_block;
            continue;
        }
        if (!in_block || line.find("apt-get install") != std::string::npos) continue;
        if (line.rfind("journalctl", 0) == 0) continue;  // the queries, run below
        line = std::regex_replace(line, std::regex("sudo "), "");
        line = std::regex_replace(line, std::regex("collector\\.example\\.org"), "127.0.0.1");
        script += line + "\n";
    }
    ASSERT_NE(script.find("systemd-journal-upload"), std::string::npos) << script;

    prepare();
    std::string said;
    ASSERT_TRUE(container_->sh("set -e\n" + script, &said)) << script << said;
    ASSERT_TRUE(container_->sh("systemctl enable --now '" + kUnit + "'", &said)) << said;
    send_frames({kStranger + ",10.9.0.60"});
    ASSERT_TRUE(
        wait_for_output("journalctl -D /var/log/journal/remote -p warning -o json "
                        "MESSAGE_ID=" +
                            kAlertId,
                        "10.9.0.60", 60s, &said))
        << said;
    EXPECT_EQ(field_of(said, "STATION_MAC"), kStranger);
    EXPECT_EQ(field_of(said, "INTERFACE"), "br-lan");
    ASSERT_TRUE(
        wait_for_output("journalctl -D /var/log/journal/remote -o cat STATION_MAC=" + kStranger,
                        "send ok", 60s, &said))
        << said;
}

}  // namespace
