// Real capture set-up with the built program inside a throwaway network
// namespace: the adapter dialogue through standard input, every road out of it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cp932.h"
#include "netns.h"
#include "process.h"

namespace {

using namespace std::chrono_literals;

const std::string kProgram = QUORVALE_MON_PATH;
const std::string kOutOfRange = "\nInterface number out of range.\n\n";

// `text` is `start`, then one line that ends it: libpcap's own words, which
// the test does not fix.
void expect_one_more_line(const std::string& text, const std::string& start,
                          const std::string& line_start) {
    ASSERT_EQ(text.substr(0, start.size()), start) << text;
    const std::string rest = text.substr(start.size());
    EXPECT_EQ(rest.substr(0, line_start.size()), line_start) << rest;
    EXPECT_GT(rest.size(), line_start.size() + 1) << "no reason given: " << rest;
    EXPECT_EQ(rest.find('\n'), rest.size() - 1) << rest;
}

// The field after `key` in `text`, up to the next blank, slash or line end.
std::string field_after(const std::string& text, const std::string& key, size_t from = 0) {
    size_t at = text.find(key, from);
    if (at == std::string::npos) return "";
    at += key.size();
    return text.substr(at, text.find_first_of(" /\n", at) - at);
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return text;
}

class CaptureTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string reason = NetNamespace::unavailable_reason();
        if (!reason.empty()) GTEST_SKIP() << "capture tests need a network namespace: " << reason;
        ns_ = std::make_unique<NetNamespace>();
        ASSERT_TRUE(ns_->ok()) << ns_->error();
        std::string pid = std::to_string(getpid());
        veth_a_ = "qa" + pid;
        veth_b_ = "qb" + pid;
        ASSERT_TRUE(ns_->add_veth(veth_a_, veth_b_));
        ASSERT_FALSE(cwd_.path().empty());
        load_adapters();
    }

    void load_adapters() {
        std::string error;
        adapters_ = ns_->adapters(&error);
        ASSERT_EQ(error, "");
        ASSERT_GE(count(), 3);
        // libpcap's own description where it has one, else what iproute2
        // says about the interface.
        for (const auto& a : adapters_) {
            shown_.push_back(a.description ? a.name + ": " + *a.description
                                           : as_iproute2_shows(a.name));
        }
    }

    // Name, hardware address, IPv4 addresses and "down", from `ip`.
    std::string as_iproute2_shows(const std::string& name) {
        ProcessResult link =
            run_process(ns_->wrap({"ip", "-o", "link", "show", "dev", name}), {}, 10s);
        ProcessResult inet =
            run_process(ns_->wrap({"ip", "-o", "-4", "addr", "show", "dev", name}), {}, 10s);
        EXPECT_TRUE(link.exited && link.exit_status == 0) << link.err;
        std::string text = name;
        for (const char* kind : {"link/ether ", "link/loopback "}) {
            std::string mac = field_after(link.out, kind);
            if (!mac.empty()) text += " " + upper(mac);
        }
        for (size_t at = inet.out.find("inet "); at != std::string::npos;
             at = inet.out.find("inet ", at + 1)) {
            text += " " + field_after(inet.out, "inet ", at);
        }
        std::string flags = field_after(link.out, "<");
        flags = "," + flags.substr(0, flags.find('>')) + ",";
        if (flags.find(",UP,") == std::string::npos) text += " down";
        return text;
    }

    std::string listening_on(const std::string& name) const {
        int n = number_of(name);
        EXPECT_GT(n, 0) << name << " is not in the adapter list";
        return "\nlistening on " + (n > 0 ? shown_[static_cast<size_t>(n - 1)] : "") + "...\n";
    }

    int count() const { return static_cast<int>(adapters_.size()); }

    int number_of(const std::string& name) const {
        for (int i = 0; i < count(); i++) {
            if (adapters_[static_cast<size_t>(i)].name == name) return i + 1;
        }
        return 0;
    }

    // Everything the watcher writes up to and including the prompt.
    std::string dialogue(const char* option = "-m") const {
        std::string text = std::string(option[1] == 'm' ? "MAC address 収集スタート.. \n"
                                                        : " 不正MACアドレス　検査 スタート.. \n");
        text += "\n";
        for (int i = 0; i < count(); i++) {
            text += std::to_string(i + 1) + ".  (" + shown_[static_cast<size_t>(i)] + ")\n";
        }
        text += std::string("モニターするインターフェイス番号を入力してください(1-") +
                std::to_string(count()) + "):";
        return text;
    }

    std::vector<std::string> watcher(const char* option = "-m") const {
        return ns_->wrap({kProgram, option});
    }

    ProcessOptions options(const std::string& input, bool close_stdin = true) const {
        ProcessOptions o;
        o.cwd = cwd_.path();
        o.stdin_text = input;
        o.close_stdin = close_stdin;
        return o;
    }

    std::string read_in_namespace(const std::string& path) {
        ProcessResult r = run_process(ns_->wrap({"cat", path}), {}, 10s);
        return r.exited && r.exit_status == 0 ? r.out : "";
    }

    // Interface indexes of the packet sockets open in the namespace.
    std::vector<std::string> capture_ifindexes() {
        std::istringstream in(read_in_namespace("/proc/net/packet"));
        std::vector<std::string> found;
        std::string line;
        std::getline(in, line);  // heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sk, refcnt, type, proto, iface;
            if (fields >> sk >> refcnt >> type >> proto >> iface) found.push_back(iface);
        }
        return found;
    }

    std::string ifindex(const std::string& ifname) {
        std::string text = read_in_namespace("/sys/class/net/" + ifname + "/ifindex");
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }

    std::unique_ptr<NetNamespace> ns_;
    std::string veth_a_;
    std::string veth_b_;
    std::vector<Adapter> adapters_;
    std::vector<std::string> shown_;  // each adapter's text in the list
    TempDir cwd_;
};

// Each adapter is named by its interface: the facts are set here and read
// back from the kernel's files, not from the capture library.
TEST_F(CaptureTest, AdaptersAreNamedByTheirInterface) {
    ASSERT_TRUE(ns_->add_address(veth_a_, "192.0.2.2/24"));
    ASSERT_TRUE(ns_->add_address(veth_a_, "198.51.100.7/24"));
    ASSERT_TRUE(ns_->run({"ip", "link", "set", veth_b_, "down"}));
    std::string mac_a = upper(read_in_namespace("/sys/class/net/" + veth_a_ + "/address"));
    std::string mac_b = upper(read_in_namespace("/sys/class/net/" + veth_b_ + "/address"));
    mac_a.resize(17);
    mac_b.resize(17);

    BackgroundProcess p;
    ASSERT_TRUE(p.start(watcher(), options(veth_a_ + "\n")));
    ASSERT_TRUE(p.wait_for_stderr("...\n", 30s)) << p.describe();
    const std::string& err = p.err();
    // Numbered in the capture library's order, as before; that order has
    // changed with the addresses and the down link.
    std::string error;
    const std::vector<Adapter> now = ns_->adapters(&error);
    ASSERT_EQ(error, "");
    auto line = [&](const std::string& name, const std::string& text) {
        for (size_t i = 0; i < now.size(); i++) {
            if (now[i].name == name) return std::to_string(i + 1) + ".  (" + text + ")\n";
        }
        ADD_FAILURE() << name << " is not listed";
        return std::string();
    };
    EXPECT_NE(err.find(line(veth_a_, veth_a_ + " " + mac_a + " 192.0.2.2 198.51.100.7")),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(line(veth_b_, veth_b_ + " " + mac_b + " down")), std::string::npos) << err;
    EXPECT_NE(err.find(line("lo", "lo 00:00:00:00:00:00 127.0.0.1")), std::string::npos) << err;
    EXPECT_NE(err.find(line("any", "any: Pseudo-device that captures on all interfaces")),
              std::string::npos)
        << err;
    size_t listed = 0;
    for (size_t at = err.find(".  ("); at != std::string::npos; at = err.find(".  (", at + 1)) {
        listed++;
    }
    EXPECT_EQ(listed, now.size());
    const std::string listening =
        "\nlistening on " + veth_a_ + " " + mac_a + " 192.0.2.2 198.51.100.7...\n";
    EXPECT_EQ(err.substr(err.size() - std::min(err.size(), listening.size())), listening);
}

TEST_F(CaptureTest, AnswersThatChooseNothingEndWith255) {
    const std::string inputs[] = {
        "nosuch\n",
        // A name with more text after it, a prefix of a name, another case.
        veth_a_ + " x\n",
        veth_a_.substr(0, veth_a_.size() - 1) + "\n",
        "QA" + veth_a_.substr(2) + "\n",
        "0\n",
        "-1\n",
        std::to_string(count() + 1) + "\n",
        "abc\n",
        "x1\n",
        "\n",
        "   \n\n",
        "",
        // 2^32 + 1 must not wrap round into the range.
        "4294967297\n",
    };
    for (const auto& input : inputs) {
        ProcessResult r = run_process(watcher(), options(input), 30s);
        ASSERT_TRUE(r.exited) << testing::PrintToString(input) << " signal " << r.signal;
        EXPECT_EQ(r.exit_status, 255) << testing::PrintToString(input);
        EXPECT_EQ(r.err, dialogue() + kOutOfRange) << testing::PrintToString(input);
        EXPECT_EQ(r.out, "") << testing::PrintToString(input);
    }
}

TEST_F(CaptureTest, AlertModeRunsTheSameDialogue) {
    ProcessResult r = run_process(watcher("-a"), options(""), 30s);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, dialogue("-a") + kOutOfRange);
    EXPECT_EQ(r.out, "");
}

TEST_F(CaptureTest, TheCountChoosesTheLastRecord) {
    const std::string last = adapters_.back().name;
    const std::string opened = ns_->open_result(last);
    ASSERT_TRUE(opened == "open failed\n" || opened.rfind("datalink ", 0) == 0) << opened;

    BackgroundProcess p;
    ASSERT_TRUE(p.start(watcher(), options(std::to_string(count()) + "\n")));
    if (opened == "open failed\n") {
        ProcessResult r = p.wait(30s);
        EXPECT_EQ(r.exit_status, 255);
        expect_one_more_line(
            r.err,
            dialogue() + "\nUnable to open the adapter. " + last + " is not supported by WinPcap\n",
            "libpcap: ");
    } else if (opened != "datalink 1\n") {
        ProcessResult r = p.wait(30s);
        EXPECT_EQ(r.exit_status, 255);
        EXPECT_EQ(r.err, dialogue() + "\nThis program works only on Ethernet networks.\n");
    } else {
        EXPECT_TRUE(p.wait_for_stderr(listening_on(last), 30s)) << p.describe();
        EXPECT_EQ(p.err(), dialogue() + listening_on(last));
    }
}

TEST_F(CaptureTest, AnyPseudoDeviceIsNotEthernet) {
    int any = number_of("any");
    ASSERT_GT(any, 0) << "the capture library lists no \"any\" device";
    ProcessResult r = run_process(watcher(), options(std::to_string(any) + "\n"), 30s);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, dialogue() + "\nThis program works only on Ethernet networks.\n");
    EXPECT_EQ(r.out, "");
}

TEST_F(CaptureTest, NumberOrNameSelectsThatAdapter) {
    const std::string n = std::to_string(number_of(veth_a_));
    const std::string expected = dialogue() + listening_on(veth_a_);
    const std::string want_ifindex = ifindex(veth_a_);
    ASSERT_FALSE(want_ifindex.empty());
    for (const auto& input : {n + "\n", "   " + n + "\n", " \t" + n + " junk\n", n + "abc",
                              // The name on a line of its own; blanks around it
                              // and a CR LF line end are no part of it.
                              veth_a_ + "\n", "\n  " + veth_a_ + " \t\r\n", veth_a_}) {
        BackgroundProcess p;
        ASSERT_TRUE(p.start(watcher(), options(input)));
        ASSERT_TRUE(p.wait_for_stderr(listening_on(veth_a_), 30s))
            << testing::PrintToString(input) << p.describe();
        EXPECT_EQ(p.err(), expected) << testing::PrintToString(input);
        // The one capture socket in the namespace is bound to the chosen veth.
        EXPECT_EQ(capture_ifindexes(), std::vector<std::string>{want_ifindex})
            << testing::PrintToString(input);
        ProcessResult r = p.stop(SIGTERM, 10s);
        EXPECT_EQ(r.signal, SIGTERM);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(CaptureTest, AdapterDeletedBeforeTheNumberCannotBeOpened) {
    BackgroundProcess p;
    ASSERT_TRUE(p.start(watcher(), options("", false)));
    ASSERT_TRUE(p.wait_for_stderr(dialogue(), 30s)) << p.describe();
    const int n = number_of(veth_a_);
    ASSERT_TRUE(ns_->delete_link(veth_a_));
    ASSERT_TRUE(p.write_stdin(std::to_string(n) + "\n"));
    p.close_stdin();
    ProcessResult r = p.wait(30s);
    ASSERT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, dialogue() + "\nUnable to open the adapter. " + veth_a_ +
                         " is not supported by WinPcap\nlibpcap: No such device exists\n");
    EXPECT_EQ(r.out, "");
}

// The status stays 0; one line says why the watching stopped.
TEST_F(CaptureTest, CaptureLoopEndsWithStatus0WhenTheInterfaceIsDeleted) {
    BackgroundProcess p;
    ASSERT_TRUE(p.start(watcher(), options(std::to_string(number_of(veth_b_)) + "\n")));
    const std::string expected = dialogue() + listening_on(veth_b_);
    ASSERT_TRUE(p.wait_for_stderr(expected, 30s)) << p.describe();
    ASSERT_TRUE(p.running());
    ASSERT_TRUE(ns_->delete_link(veth_b_));
    ProcessResult r = p.wait(30s);
    ASSERT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? ", timed out" : "");
    EXPECT_EQ(r.exit_status, 0);
    expect_one_more_line(r.err, expected + "\n", "The capture on " + veth_b_ + " ended: ");
    EXPECT_EQ(r.out, "");
}

// Chosen by name, as the service unit feeds it.
TEST_F(CaptureTest, AdapterChosenByNameLearnsWhileRunning) {
    BackgroundProcess p;
    ASSERT_TRUE(p.start(watcher(), options(veth_a_ + "\n")));
    ASSERT_TRUE(p.wait_for_stderr(dialogue() + listening_on(veth_a_), 30s)) << p.describe();
    ProcessResult sent = run_process(
        ns_->wrap({tool_path("arp_send"), veth_b_, "02:00:00:00:00:01,10.0.0.1"}), {}, 20s);
    ASSERT_TRUE(sent.exited && sent.exit_status == 0) << sent.err;
    // Standard output is a pipe here: a fully buffered stream would hold the
    // line until exit, and the watcher does not exit by itself.
    EXPECT_TRUE(p.wait_for_stdout("\n", 20s)) << "stdout: " << p.out();
    EXPECT_TRUE(p.running());
    EXPECT_EQ(p.out(), "(001)02:00:00:00:00:01 10.0.0.1\n");
    ProcessResult r = p.stop(SIGKILL, 10s);
    EXPECT_EQ(r.out, "(001)02:00:00:00:00:01 10.0.0.1\n");
}

// An answer equal to an interface's name chooses it, even when it reads as
// a number ("1e0" would choose adapter 1) or starts like an option.
TEST_F(CaptureTest, NamesThatLookLikeNumbersOrOptionsAreChosenByName) {
    ASSERT_TRUE(ns_->add_veth("1e0", "-dash"));
    shown_.clear();
    load_adapters();
    for (const std::string name : {"1e0", "-dash"}) {
        SCOPED_TRACE(name);
        BackgroundProcess p;
        ASSERT_TRUE(p.start(watcher(), options(name + "\n")));
        ASSERT_TRUE(p.wait_for_stderr(dialogue() + listening_on(name), 30s)) << p.describe();
        EXPECT_EQ(capture_ifindexes(), std::vector<std::string>{ifindex(name)});
        p.stop(SIGTERM, 10s);
    }
}

// Under an address-space limit (systemd's LimitAS=) the 40 MiB ring cannot
// be mapped: the watcher captures with a smaller one and says so.
TEST_F(CaptureTest, AddressSpaceLimitGivesASmallerBufferThatIsSaid) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves terabytes of address space: the program cannot "
                    "start under any address-space limit";
#endif
    BackgroundProcess p;
    ASSERT_TRUE(p.start(ns_->wrap({"sh", "-c", "ulimit -v 60000 && exec \"$0\" -m", kProgram}),
                        options(veth_a_ + "\n")));
    ASSERT_TRUE(p.wait_for_stderr("...\n", 30s)) << p.describe();
    const std::string said =
        "\nThe kernel would not give the capture its 40 MiB buffer (can't mmap rx ring: Cannot "
        "allocate memory): capturing with ";
    const std::string start = dialogue() + said;
    const std::string end = " MiB, so a stalled mail drops frames sooner\n" + listening_on(veth_a_);
    const std::string& err = p.err();
    ASSERT_GT(err.size(), start.size() + end.size()) << p.describe();
    EXPECT_EQ(err.substr(0, start.size()), start);
    EXPECT_EQ(err.substr(err.size() - end.size()), end);
    // Between them, on the same line, the size it got: one of the halvings.
    const std::string size = err.substr(start.size(), err.size() - end.size() - start.size());
    EXPECT_TRUE(size == "20" || size == "10" || size == "5" || size == "2.5") << size;

    // It works: a station is learned.
    ProcessResult sent = run_process(
        ns_->wrap({tool_path("arp_send"), veth_b_, "02:00:00:00:00:07,10.0.0.7"}), {}, 20s);
    ASSERT_TRUE(sent.exited && sent.exit_status == 0) << sent.err;
    EXPECT_TRUE(p.wait_for_stdout("(001)02:00:00:00:00:07 10.0.0.7\n", 20s)) << p.describe();
    p.stop(SIGTERM, 10s);
}

}  // namespace
