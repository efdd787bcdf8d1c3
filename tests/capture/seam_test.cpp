// run_capture against a stand-in capture library, for the failures that a real
// libpcap cannot be made to give, and for the exact parameters of its calls.
// Each case runs run_capture in a forked child with standard input, standard
// error and the call log in files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "capture/capture_filter.h"
#include "cp932.h"
#include "fake_pcap.h"
#include "frames.h"
#include "process.h"
#include "quorvale_mon.h"

namespace {

// The text is the log line up to its last " @", the offset the number after it; the offset tells
// how much run_capture had written to standard error when it made the call.
struct Call {
    std::string text;
    long stderr_offset;  // bytes on standard error when the call was made
};

// The defaults stay (exited false, exit_status -1) when the answer file cannot be written, fork
// fails or the child is killed; callers then fail on ASSERT_TRUE(r.exited).
struct ChildResult {
    bool exited = false;
    int exit_status = -1;
    std::string err;
    std::string out;
    std::vector<Call> calls;
};

// Runs run_capture in a child, as main would: its result is the exit status.
ChildResult run_capture_in_child(const std::string& input) {
    // The child makes this folder its working directory too, so each case starts with no list or
    // alert log left by another case.
    TempDir dir;
    ChildResult result;
    if (!write_file(dir.file("in"), input)) return result;
    // The child calls fflush(stdout) before _exit, so anything the parent still had buffered would
    // be copied into the child at fork and land in the out file, which the cases expect to hold
    // only run_capture's output.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        int in = open(dir.file("in").c_str(), O_RDONLY);
        int out = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(dir.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int log = open(dir.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The mode's files (list, alert log) go to the case's own folder.
        if (in < 0 || out < 0 || err < 0 || log < 0 || chdir(dir.path().c_str()) != 0) _exit(120);
        // After these dup2 calls run_capture's standard streams read the answer file and write to
        // the out and err files, so standard error is a file whose offset the fake log can record.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // From here each fake pcap call appends one line to the log file, ending in the current
        // offset of the err file.
        fake_pcap_log_to(log);
        // The exit status keeps only the low 8 bits of run_capture's result, as main's would; a
        // result of -1 arrives as 255, the status the failure cases expect.
        int status = run_capture();
        // _exit runs no stdio flushing or static destructors, so standard output is flushed by
        // hand to reach the out file.
        fflush(stdout);
        _exit(status & 0xFF);
    }
    int status = 0;
    // Polling with WNOHANG against a deadline, instead of a blocking waitpid, lets a run_capture
    // that never returns be killed and reported rather than hang the whole test binary.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done == 0) {
        // The blocking waitpid after SIGKILL reaps the child; its status then shows a signal, so
        // exited is false and the caller's ASSERT_TRUE fails as well.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "run_capture did not end within 20 s";
    }
    result.exited = WIFEXITED(status);
    result.exit_status = result.exited ? WEXITSTATUS(status) : -1;
    result.err = read_file(dir.file("err"));
    result.out = read_file(dir.file("out"));
    // rfind takes the last " @", so a device name that itself holds " @" stays whole in the call
    // text.
    std::istringstream log(read_file(dir.file("log")));
    for (std::string line; std::getline(log, line);) {
        size_t at = line.rfind(" @");
        result.calls.push_back({line.substr(0, at), std::stol(line.substr(at + 2))});
    }
    return result;
}

// Rebuilds what run_capture writes before reading the answer: "n.  (shown)" per adapter, numbered
// from 1, then the prompt in CP932 bytes with the range 1-n; for kThree the text ends "(1-3):".
std::string listing(const std::vector<FakeAdapter>& adapters) {
    std::string text;
    int n = 0;
    for (const auto& a : adapters) {
        text += std::to_string(++n) + ".  (" + a.shown + ")\n";
    }
    return text + cp932("モニターするインターフェイス番号を入力してください(1-") +
           std::to_string(n) + "):";
}

// Drops the offsets so a call sequence compares directly with a table's expected texts.
std::vector<std::string> texts(const std::vector<Call>& calls) {
    std::vector<std::string> t;
    for (const auto& c : calls) t.push_back(c.text);
    return t;
}

// eth1 has no address list, which is what makes run_capture compile the filter with netmask
// 0x00ffffff instead of 0; "3" chooses wlan0.
const std::vector<FakeAdapter> kThree = {
    {"eth0", std::string("Intel PRO/1000"), true, "eth0: Intel PRO/1000"},
    {"eth1", std::nullopt, false, "eth1"},
    {"wlan0", std::string("Wireless"), true, "wlan0: Wireless"},
};

// Interfaces without a description of the capture library's own.
const std::vector<FakeAdapter> kInterfaces = {
    {"eth0",
     std::nullopt,
     true,
     "eth0 02:FC:00:00:00:01 192.0.2.2",
     std::string("\x02\xfc\x00\x00\x00\x01", 6),
     {"192.0.2.2"}},
    {"any", std::string("Pseudo-device that captures on all interfaces"), false,
     "any: Pseudo-device that captures on all interfaces"},
    {"br0",
     std::nullopt,
     true,
     "br0 0A:0B:0C:0D:0E:0F 10.0.0.1 172.16.255.254",
     std::string("\x0a\x0b\x0c\x0d\x0e\x0f", 6),
     {"10.0.0.1", "172.16.255.254"}},
    {"ifb0",
     std::nullopt,
     true,
     "ifb0 FA:DD:FE:96:42:D3 down",
     std::string("\xfa\xdd\xfe\x96\x42\xd3", 6),
     {},
     false},
    // A tunnel's four-byte link address is no MAC text.
    {"tun0",
     std::nullopt,
     true,
     "tun0 198.51.100.1",
     std::string("\xc6\x33\x64\x01", 4),
     {"198.51.100.1"}},
    {"dummy0", std::nullopt, false, "dummy0 down", "", {}, false},
};

// One row of the table: the fake's behaviour, the answer on standard input, what follows the
// listing on standard error, the exit status and every logged call in order.
struct SeamCase {
    const char* name;
    FakePcapBehaviour behaviour;
    std::string input;
    std::string message;  // written after the prompt
    int exit_status;
    std::vector<std::string> calls;
};

// Every other field keeps FakePcapBehaviour's default: activation succeeds, datalink 1, and with
// no dispatches the first pcap_dispatch returns -1, which ends the capture.
FakePcapBehaviour with(std::vector<FakeAdapter> adapters) {
    FakePcapBehaviour b;
    b.adapters = std::move(adapters);
    return b;
}

// The change function edits the built behaviour before it is returned, so one row can set just the
// fields it cares about.
template <typename F>
FakePcapBehaviour with(std::vector<FakeAdapter> adapters, F change) {
    FakePcapBehaviour b = with(std::move(adapters));
    change(b);
    return b;
}

// These are the exact log texts; words such as "handle", "head", "compiled" and "null" stand in
// the log where the fake writes them for pointer arguments.
const char* const kFind = "pcap_findalldevs";
const char* const kFree = "pcap_freealldevs head";
const char* const kDatalink = "pcap_datalink handle";
const char* const kSetfilter = "pcap_setfilter handle compiled";
const char* const kSelectableFd = "pcap_get_selectable_fd handle";
// Up to 256 frames per call go to packet_handler, with no user pointer.
const char* const kDispatch = "pcap_dispatch handle 256 packet_handler null";
const char* const kStats = "pcap_stats handle";

using Calls = std::vector<std::string>;

// Concatenates the parts in the order given.
Calls join(std::initializer_list<Calls> parts) {
    Calls all;
    for (const Calls& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Up to the activation: the parameters the adapter is opened with.
// A buffer of 0: libpcap's default, no size set.
Calls create_calls(const std::string& device, int buffer = 41943040) {
    // 41943040 is 40 MiB; each retry after a memory failure repeats this whole sequence from
    // pcap_create with half that size.
    Calls calls = {"pcap_create " + device + " errbuf", "pcap_set_snaplen handle 65536",
                   "pcap_set_promisc handle 1", "pcap_set_timeout handle 100"};
    // With buffer 0 pcap_set_buffer_size is never called, leaving libpcap's default size in force.
    if (buffer != 0) calls.push_back("pcap_set_buffer_size handle " + std::to_string(buffer));
    calls.push_back("pcap_activate handle");
    return calls;
}

// Only an activation that succeeds is followed by pcap_setnonblock, so failed attempts end at
// pcap_activate.
Calls open_calls(const std::string& device, int buffer = 41943040) {
    return join({create_calls(device, buffer), {"pcap_setnonblock handle 1 errbuf"}});
}

// The filter itself is tested where it is run over frames.
std::string compile_call(const char* netmask) {
    // Optimisation is on (1) and the netmask appears as the fake writes it, in hex.
    return "pcap_compile handle " + std::string(CAPTURE_FILTER) + " 1 " + netmask;
}

// A capture that ends at its first pcap_dispatch, drop count looked at last.
const Calls kLoop = {kSelectableFd, kDispatch, kStats};

// Every row lists pcap_freealldevs exactly once, also on failure; where the capture starts, it is
// freed before the dispatch loop is entered.
const SeamCase kCases[] = {
    {"OutOfRangeGivesTheListBack",
     with(kThree),
     "4\n",
     "\nInterface number out of range.\n\n",
     255,
     {kFind, kFree}},
    {"NothingReadGivesTheListBack",
     with(kThree),
     "",
     "\nInterface number out of range.\n\n",
     255,
     {kFind, kFree}},
    {"CreateFailureNamesTheDevice",
     with(kThree, [](auto& b) { b.create_fails = true; }),
     "3\n",
     "\nUnable to open the adapter. wlan0 is not supported by WinPcap\n"
     "libpcap: wlan0: No such device exists\n",
     255,
     {kFind, "pcap_create wlan0 errbuf", kFree}},
    {"ActivationFailureNamesTheDevice",
     with(kThree, [](auto& b) { b.activate_result = PCAP_ERROR_PERM_DENIED; }), "3\n",
     "\nUnable to open the adapter. wlan0 is not supported by WinPcap\n"
     "libpcap: The interface disappeared\n",
     255, join({{kFind}, create_calls("wlan0"), {kFree}})},
    // Under an address-space limit the ring is made smaller until it fits.
    {"ShortOfMemoryTheBufferIsHalved",
     with(kThree,
          [](auto& b) {
              // Activation fails at 40 MiB and 20 MiB and succeeds at 10 MiB (10485760), the size
              // the message reports.
              b.activate_results = {PCAP_ERROR, PCAP_ERROR, 0};
              // With this text a PCAP_ERROR is retried with half the buffer; it is also what
              // pcap_geterr gives when the first dispatch fails, hence the same text in the line
              // that ends the capture.
              b.error_text = "can't mmap rx ring: Cannot allocate memory";
          }),
     "3\n",
     "\nThe kernel would not give the capture its 40 MiB buffer (can't mmap rx ring: Cannot "
     "allocate memory): capturing with 10 MiB, so a stalled mail drops frames sooner\n"
     "\nlistening on wlan0: Wireless...\n"
     "\nThe capture on wlan0 ended: can't mmap rx ring: Cannot allocate memory\n",
     0,
     join({{kFind},
           create_calls("wlan0", 41943040),
           create_calls("wlan0", 20971520),
           open_calls("wlan0", 10485760),
           {kDatalink, compile_call("0x00000000"), kSetfilter, kFree},
           kLoop})},
    // Sizes are shown as they are: the fourth halving is 2.5 MiB.
    {"ShortOfMemoryAFractionalSizeIsShownWhole",
     with(kThree,
          [](auto& b) {
              // Failures at 40, 20, 10 and 5 MiB; the fifth attempt, 2621440 bytes, succeeds and
              // is shown as "2.5 MiB".
              b.activate_results = {PCAP_ERROR, PCAP_ERROR, PCAP_ERROR, PCAP_ERROR, 0};
              b.error_text = "can't mmap rx ring: Cannot allocate memory";
          }),
     "3\n",
     "\nThe kernel would not give the capture its 40 MiB buffer (can't mmap rx ring: Cannot "
     "allocate memory): capturing with 2.5 MiB, so a stalled mail drops frames sooner\n"
     "\nlistening on wlan0: Wireless...\n"
     "\nThe capture on wlan0 ended: can't mmap rx ring: Cannot allocate memory\n",
     0,
     join({{kFind},
           create_calls("wlan0", 41943040),
           create_calls("wlan0", 20971520),
           create_calls("wlan0", 10485760),
           create_calls("wlan0", 5242880),
           open_calls("wlan0", 2621440),
           {kDatalink, compile_call("0x00000000"), kSetfilter, kFree},
           kLoop})},
    {"ShortOfMemoryDownToLibpcapsDefault",
     with(kThree,
          [](auto& b) {
              // After the 2621440-byte attempt fails too, the next attempt sets no buffer size at
              // all (open_calls with 0), and the message names libpcap's default buffer.
              b.activate_results = {PCAP_ERROR, PCAP_ERROR, PCAP_ERROR, PCAP_ERROR, PCAP_ERROR, 0};
              b.error_text = "can't mmap rx ring: Cannot allocate memory";
          }),
     "3\n",
     "\nThe kernel would not give the capture its 40 MiB buffer (can't mmap rx ring: Cannot "
     "allocate memory): capturing with libpcap's default buffer, so a stalled mail drops "
     "frames sooner\n"
     "\nlistening on wlan0: Wireless...\n"
     "\nThe capture on wlan0 ended: can't mmap rx ring: Cannot allocate memory\n",
     0,
     join({{kFind},
           create_calls("wlan0", 41943040),
           create_calls("wlan0", 20971520),
           create_calls("wlan0", 10485760),
           create_calls("wlan0", 5242880),
           create_calls("wlan0", 2621440),
           open_calls("wlan0", 0),
           {kDatalink, compile_call("0x00000000"), kSetfilter, kFree},
           kLoop})},
    // Any other failure is final, even with a smaller buffer in reach.
    {"OtherActivationFailureIsNotRetried",
     with(kThree,
          [](auto& b) {
              // The 0 is never reached: with this text one failed activation ends the run, so a
              // single create sequence comes before kFree.
              b.activate_results = {PCAP_ERROR, 0};
              b.error_text = "socket: Operation not permitted";
          }),
     "3\n",
     "\nUnable to open the adapter. wlan0 is not supported by WinPcap\n"
     "libpcap: socket: Operation not permitted\n",
     255, join({{kFind}, create_calls("wlan0"), {kFree}})},
    {"ActivationWarningIsNoFailure",
     with(kThree, [](auto& b) { b.activate_result = PCAP_WARNING_PROMISC_NOTSUP; }), "3\n",
     "\nlistening on wlan0: Wireless...\n"
     "\nThe capture on wlan0 ended: The interface disappeared\n",
     0,
     join({{kFind},
           open_calls("wlan0"),
           {kDatalink, compile_call("0x00000000"), kSetfilter, kFree},
           kLoop})},
    {"NotEthernetCompilesNoFilter", with(kThree, [](auto& b) { b.datalink = 113; }), "1\n",
     "\nThis program works only on Ethernet networks.\n", 255,
     join({{kFind}, open_calls("eth0"), {kDatalink, kFree}})},
    {"FilterDoesNotCompile", with(kThree, [](auto& b) { b.compile_result = -1; }), "1\n",
     "\nUnable to compile the packet filter. Check the syntax.\n", 255,
     join({{kFind}, open_calls("eth0"), {kDatalink, compile_call("0x00000000"), kFree}})},
    {"FilterCannotBeInstalled", with(kThree, [](auto& b) { b.setfilter_result = -1; }), "1\n",
     "\nError setting the filter.\n", 255,
     join({{kFind},
           open_calls("eth0"),
           {kDatalink, compile_call("0x00000000"), kSetfilter, kFree}})},
    {"AdapterWithAddressesGetsNetmask0", with(kThree), "3\n",
     "\nlistening on wlan0: Wireless...\n"
     "\nThe capture on wlan0 ended: The interface disappeared\n",
     0,
     join({{kFind},
           open_calls("wlan0"),
           {kDatalink, compile_call("0x00000000"), kSetfilter, kFree},
           kLoop})},
    {"AdapterWithoutAddressesGetsTheOtherNetmask", with(kThree), " \t2 and more\n",
     "\nlistening on eth1...\n"
     "\nThe capture on eth1 ended: The interface disappeared\n",
     0,
     join({{kFind},
           open_calls("eth1"),
           {kDatalink, compile_call("0x00ffffff"), kSetfilter, kFree},
           kLoop})},
    {"CaptureGoesOnUntilTheFirstError",
     with(kThree,
          [](auto& b) {
              // Two dispatches returning 0 keep the loop going; -2 ends it, and the drop count is
              // read once after the last.
              b.dispatches = {{{}, 0}, {{}, 0}, {{}, -2}};
          }),
     "1x\n",
     "\nlistening on eth0: Intel PRO/1000...\n"
     "\nThe capture on eth0 ended: The interface disappeared\n",
     0,
     join({{kFind},
           open_calls("eth0"),
           {kDatalink, compile_call("0x00000000"), kSetfilter, kFree, kSelectableFd, kDispatch,
            kDispatch, kDispatch, kStats}})},
    {"SingleAdapterAcceptsOne", with({{"eth0", std::nullopt, true, "eth0"}}), "1\n",
     "\nlistening on eth0...\n"
     "\nThe capture on eth0 ended: The interface disappeared\n",
     0,
     join({{kFind},
           open_calls("eth0"),
           {kDatalink, compile_call("0x00000000"), kSetfilter, kFree},
           kLoop})},
    {"ListedByInterfaceAnnouncedTheSame", with(kInterfaces), "3\n",
     "\nlistening on br0 0A:0B:0C:0D:0E:0F 10.0.0.1 172.16.255.254...\n"
     "\nThe capture on br0 ended: The interface disappeared\n",
     0,
     join({{kFind},
           open_calls("br0"),
           {kDatalink, compile_call("0x00000000"), kSetfilter, kFree},
           kLoop})},
    {"ChosenByName", with(kInterfaces), "ifb0\n",
     "\nlistening on ifb0 FA:DD:FE:96:42:D3 down...\n"
     "\nThe capture on ifb0 ended: The interface disappeared\n",
     0,
     join({{kFind},
           open_calls("ifb0"),
           {kDatalink, compile_call("0x00000000"), kSetfilter, kFree},
           kLoop})},
    {"PseudoDeviceChosenByName", with(kInterfaces), "any",
     "\nlistening on any: Pseudo-device that captures on all interfaces...\n"
     "\nThe capture on any ended: The interface disappeared\n",
     0,
     join({{kFind},
           open_calls("any"),
           {kDatalink, compile_call("0x00ffffff"), kSetfilter, kFree},
           kLoop})},
    {"NameWithTrailingTextChoosesNothing",
     with(kInterfaces),
     "eth0 1\n",
     "\nInterface number out of range.\n\n",
     255,
     {kFind, kFree}},
    {"UnknownNameChoosesNothing",
     with(kInterfaces),
     "eth9\n",
     "\nInterface number out of range.\n\n",
     255,
     {kFind, kFree}},
    {"LongestNameIsChosen",
     with({{std::string(255, 'x'), std::nullopt, true, std::string(255, 'x')}}),
     std::string(255, 'x') + "\n",
     "\nlistening on " + std::string(255, 'x') + "...\n\nThe capture on " + std::string(255, 'x') +
         " ended: The interface disappeared\n",
     0,
     join({{kFind},
           open_calls(std::string(255, 'x')),
           {kDatalink, compile_call("0x00000000"), kSetfilter, kFree},
           kLoop})},
    // Cut to the answer buffer, it would equal the adapter's name.
    {"OverlongNameChoosesNothing",
     with({{std::string(255, 'x'), std::nullopt, true, std::string(255, 'x')}}),
     std::string(256, 'x') + "\n",
     "\nInterface number out of range.\n\n",
     255,
     {kFind, kFree}},
    // A whole answer equal to a name chooses that adapter, even where it
    // reads as a number; a NUL byte is part of the answer.
    {"NameThatReadsAsANumber",
     with({{"eth0", std::nullopt, true, "eth0"}, {"1e0", std::nullopt, true, "1e0"}}), "1e0\n",
     "\nlistening on 1e0...\n\nThe capture on 1e0 ended: The interface disappeared\n", 0,
     join({{kFind},
           open_calls("1e0"),
           {kDatalink, compile_call("0x00000000"), kSetfilter, kFree},
           kLoop})},
    // What a systemd instance named without systemd-escape answers: %I turns
    // "br-lan" into "br/lan". The way out is shown; the unit does not retry.
    {"NameWithASlashIsNoInterface",
     with(kInterfaces),
     "br/lan\n",
     "\n\"br/lan\" is no interface name: no interface name holds a \"/\". Under systemd, name "
     "the instance as systemd-escape names it: quorvale-mon@$(systemd-escape br-lan)\n",
     78,
     {kFind, kFree}},
    {"NameWithANulByteAndMoreChoosesNothing",
     with(kInterfaces),
     std::string("eth0\0junk\n", 10),
     "\nInterface number out of range.\n\n",
     255,
     {kFind, kFree}},
    // Names and descriptions reach the terminal with what it would act on escaped.
    {"NamesAreEscaped",
     with({{"\x1b]0;x\x07"
            "e\\",
            std::string("\x1b[8mhidden\xe9"), true, "\\x1b]0;x\\x07e\\\\: \\x1b[8mhidden\\xe9"}}),
     "1\n",
     "\nlistening on \\x1b]0;x\\x07e\\\\: \\x1b[8mhidden\\xe9...\n"
     "\nThe capture on \\x1b]0;x\\x07e\\\\ ended: The interface disappeared\n",
     0,
     join({{kFind},
           open_calls("\x1b]0;x\x07"
                      "e\\"),
           {kDatalink, compile_call("0x00000000"), kSetfilter, kFree},
           kLoop})},
    {"SingleAdapterRefusesTwo",
     with({{"eth0", std::nullopt, true, "eth0"}}),
     "2\n",
     "\nInterface number out of range.\n\n",
     255,
     {kFind, kFree}},
};

// Keeps test names short in the test list.
void PrintTo(const SeamCase& c, std::ostream* os) {
    *os << c.name;
}

// Each row of kCases becomes its own test, named by the generator below.
class SeamTest : public testing::TestWithParam<SeamCase> {};

TEST_P(SeamTest, WritesTheTextsAndMakesTheCalls) {
    const SeamCase& c = GetParam();
    // The child gets this behaviour as a copy at fork; the whole value is assigned so nothing set
    // for an earlier case carries over.
    fake_pcap() = c.behaviour;
    ChildResult r = run_capture_in_child(c.input);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, c.exit_status);
    // Each row has adapters, so standard error always opens with this listing and prompt.
    const std::string dialogue = listing(c.behaviour.adapters);
    EXPECT_EQ(r.err, dialogue + c.message);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(texts(r.calls), c.calls);
    // The list and the prompt come before the adapter is opened; the list is
    // given back (and the loop entered) only once every text is out. A
    // smaller buffer is said once the adapter is open.
    const size_t smaller = r.err.find("The kernel would not give");
    // Set once pcap_setnonblock has been logged; from then on a smaller-buffer line, if any, lies
    // before the calls.
    bool opened = false;
    for (const auto& call : r.calls) {
        long expected = static_cast<long>(dialogue.size());
        if (opened && smaller != std::string::npos) {
            expected = static_cast<long>(r.err.find('\n', smaller) + 1);
        }
        // rfind at position 0 is a prefix test; it runs after expected is chosen, so
        // pcap_setnonblock itself is still expected at the end of the dialogue.
        if (call.text.rfind("pcap_setnonblock", 0) == 0) opened = true;
        // pcap_findalldevs runs before anything is written.
        if (call.text == kFind) expected = 0;
        // Without an ended line, as in the failure rows, nothing follows kFree, so the whole error
        // text comes before it.
        if (call.text == kFree || call.text == kSelectableFd || call.text == kDispatch ||
            call.text == kStats) {
            // Only the line that says the capture ended comes after them.
            size_t ended = r.err.rfind("\nThe capture on ");
            expected = static_cast<long>(ended == std::string::npos ? r.err.size() : ended);
        }
        EXPECT_EQ(call.stderr_offset, expected) << call.text;
    }
}

// The generated names are the rows' own names, so each must be a valid identifier, as the
// CamelCase names are.
INSTANTIATE_TEST_SUITE_P(Table, SeamTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SeamCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(SeamFailures, AdapterListCannotBeObtainedExitsWith1) {
    // The behaviour is shared by all tests in this process, so it is reset whole before the
    // failure is set.
    fake_pcap() = FakePcapBehaviour{};
    fake_pcap().findalldevs_fails = true;
    fake_pcap().findalldevs_error = "socket: Address family not supported by protocol";
    ChildResult r = run_capture_in_child("1\n");
    ASSERT_TRUE(r.exited);
    // Status 1 here, unlike 255 for the other failures; with no list obtained there is nothing to
    // free, so only pcap_findalldevs is logged.
    EXPECT_EQ(r.exit_status, 1);
    // The library's text, and no list or prompt.
    EXPECT_EQ(r.err,
              "Error in pcap_findalldevs: socket: Address family not supported by protocol\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(texts(r.calls), std::vector<std::string>{kFind});
}

TEST(SeamFailures, EmptyListEndsWithoutPrompt) {
    // The default behaviour has no adapters.
    fake_pcap() = FakePcapBehaviour{};
    ChildResult r = run_capture_in_child("1\n");
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_EQ(r.err, "\nNo interfaces found! Make sure WinPcap is installed.\n");
    EXPECT_EQ(r.out, "");
    // Nothing to give back.
    EXPECT_EQ(texts(r.calls), std::vector<std::string>{kFind});
}

// Follows the number of frames lost since the last look.
const char* const kDropped =
    " frames were dropped while the watcher was busy: the stations in them were not checked\n";

// loop_calls are the calls after the setup: dispatches, and a pcap_stats for each look at the
// count.
struct DropCase {
    const char* name;
    int mode;
    std::vector<unsigned> drop_counts;  // the library's running count, call by call
    std::string out;
    std::string drop_lines;
    Calls loop_calls;
};

// The kernel's drop count is read after every alert (a mail may have held
// the watcher up) and when the capture ends; each rise is told once, as the
// number of frames lost since the last look.
TEST(SeamDrops, DropsAreToldAfterEachAlertAndWhenTheCaptureEnds) {
    // mac_of gives the six bytes 02:00:5E:00:0A:01 and 02:00:5E:00:0A:02, as the expected output
    // lines show.
    const auto first = arp_frame(mac_of(0x02005E000A01), {10, 9, 0, 50});
    const auto second = arp_frame(mac_of(0x02005E000A02), {10, 9, 0, 51});
    // Alert: looks give 5 after the first alert (told as 5), 5 after the second (no rise, nothing
    // told) and 12 at the end (told as 12 - 5 = 7). Learn: one look at the end gives 3.
    const DropCase cases[] = {
        {"alert",
         MODE_ALERT,
         {5, 5, 12},
         "Alert :02:00:5E:00:0A:01 10.9.0.50\nsend error no mail server given\n"
         "Alert :02:00:5E:00:0A:02 10.9.0.51\nsend error no mail server given\n",
         std::string("5") + kDropped + "7" + kDropped,
         {kSelectableFd, kDispatch, kStats, kStats, kDispatch, kStats}},
        // Learning holds nothing up: the count waits for the once-a-second look.
        {"learn",
         MODE_LEARN,
         {3},
         "(001)02:00:5E:00:0A:01 10.9.0.50\n(002)02:00:5E:00:0A:02 10.9.0.51\n",
         std::string("3") + kDropped,
         {kSelectableFd, kDispatch, kDispatch, kStats}},
    };
    // Both rows run in turn in the same process, each with its own child and fake state.
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The first dispatch hands both frames to packet_handler and returns 2; the second returns
        // -1 and ends the capture.
        fake_pcap() = with(kThree, [&](auto& b) {
            b.dispatches = {{{first, second}, 2}, {{}, -1}};
            b.drop_counts = c.drop_counts;
        });
        // The child inherits run_mode at fork; resetting it afterwards keeps later tests out of
        // this mode.
        run_mode = c.mode;
        ChildResult r = run_capture_in_child("1\n");
        run_mode = MODE_NONE;
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exit_status, 0);
        const std::string listening = listing(kThree) + "\nlistening on eth0: Intel PRO/1000...\n";
        EXPECT_EQ(r.err, listening + c.drop_lines +
                             "\nThe capture on eth0 ended: The interface disappeared\n");
        EXPECT_EQ(r.out, c.out);
        // The same setup calls in both rows; only the loop part differs.
        const Calls setup = join({{kFind},
                                  open_calls("eth0"),
                                  {kDatalink, compile_call("0x00000000"), kSetfilter, kFree}});
        EXPECT_EQ(texts(r.calls), join({setup, c.loop_calls}));
        // Each look comes just before the line that its rise in the count leads to.
        size_t told = listening.size();
        unsigned last_count = 0;
        size_t looks = 0;
        for (size_t i = setup.size(); i < r.calls.size(); i++) {
            EXPECT_EQ(r.calls[i].stderr_offset, static_cast<long>(told)) << r.calls[i].text;
            if (r.calls[i].text != kStats) continue;
            // The index is clamped to the last entry, matching the fake, which keeps returning its
            // last count; drop_counts must not be empty here.
            unsigned count = c.drop_counts[std::min(looks++, c.drop_counts.size() - 1)];
            // A rise means a drop line was written right after this look, so later calls are
            // expected past its newline; in the alert row the third look (12 after 5) moves told
            // past the "7" line.
            if (count != last_count) told = r.err.find('\n', told) + 1;
            last_count = count;
        }
    }
}

}  // namespace
