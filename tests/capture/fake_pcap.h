// A stand-in for the capture library, linked instead of libpcap into one test,
// for the failures libpcap cannot be made to give on a real machine. The test
// sets the behaviour; every call is logged as one line.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct FakeAdapter {
    std::string name;
    std::optional<std::string> description;
    bool has_addresses = true;  // false: no address list at all
    // The text the watcher should show for it in the list (a test expectation).
    std::string shown;
    std::string hardware = {};           // raw bytes of the packet-socket address; empty: none
    std::vector<std::string> ipv4 = {};  // dotted texts, listed after the hardware address
    bool up = true;
};

// One pcap_dispatch call: the frames it hands to the callback, then its result.
struct FakeDispatch {
    std::vector<std::vector<unsigned char>> frames;
    int result = -1;
};

struct FakePcapBehaviour {
    bool findalldevs_fails = false;
    std::string findalldevs_error;
    std::vector<FakeAdapter> adapters;
    bool create_fails = false;
    int activate_result = 0;  // a PCAP_WARNING_* or PCAP_ERROR_* value
    // When given: the result of each pcap_activate call in turn (the last
    // one stays), in place of activate_result.
    std::vector<int> activate_results;
    std::string error_text = "The interface disappeared";  // what pcap_geterr gives
    int datalink = 1;
    int compile_result = 0;
    int setfilter_result = 0;
    // One entry per call; a call past the end returns -1.
    std::vector<FakeDispatch> dispatches;
    // The running drop count each pcap_stats call gives; the last one stays.
    std::vector<unsigned> drop_counts;
};

// The behaviour of the next calls.
FakePcapBehaviour& fake_pcap();

// Each call writes one line to `fd` from now on, for example
// "pcap_set_snaplen handle 65536 @120", where 120 is the offset of standard
// error (a file) at the call. -1 stops the log.
void fake_pcap_log_to(int fd);
