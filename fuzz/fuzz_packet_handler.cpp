// The frame handler on any bytes and any captured length, in learn mode and in
// alert mode, with the real list file, alert log and mail library.
//
// Input: one byte of flags, then frames, each a length byte and that many
// bytes (the last frame takes what is left). Flags:
//   bit 0  alert mode (else learn mode)
//   bit 1  start with a nearly full table
//   bit 2  the list file cannot be opened (a directory stands in its place)
//   bit 3  the alert log cannot be opened
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bindings/address_watch.h"
#include "capture/capture.h"
#include "frames.h"
#include "fuzz_support.h"
#include "quorvale_mon.h"
#include "reference_models.h"
#include "registry/registry.h"

namespace {

constexpr int NEARLY_FULL = STATION_CAPACITY - 2;
constexpr uint64_t NEARLY_FULL_BASE = 0x020000000000ull;

// The nearly full table's texts, made once: formatting thousands of them for
// every input cost most of the target's time.
char nearly_full_rows[NEARLY_FULL][MAC_TEXT_SIZE];

// Whether this input started with the nearly full table. Between inputs:
// the table holds those rows still, and the next input that wants them takes
// them as they are while nothing was added (the table and its index are then
// exactly what building them again would give).
bool nearly_full = false;

// The model of which texts the table holds, kept apart from the table and
// its index: the nearly full rows by their arithmetic, the rest in a list.
// A plain scan of the table for every frame was the other large cost.
std::vector<std::string> model_added;

bool model_known(const std::string& mac) {
    if (nearly_full && mac.compare(0, 12, "02:00:00:00:") == 0 && mac.size() == 17) {
        const unsigned long row = strtoul(mac.substr(12, 2).c_str(), nullptr, 16) << 8 |
                                  strtoul(mac.substr(15, 2).c_str(), nullptr, 16);
        if (row >= 1 && row <= static_cast<unsigned long>(NEARLY_FULL) &&
            mac == nearly_full_rows[row - 1]) {
            return true;
        }
    }
    return std::find(model_added.begin(), model_added.end(), mac) != model_added.end();
}

void reset(unsigned flags) {
    const bool reuse = (flags & 2) && nearly_full && station_count == NEARLY_FULL;
    if (!reuse) registry_reset();
    nearly_full = (flags & 2) != 0;
    memset(settings_lines, 0, sizeof settings_lines);
    remove_path(STATION_LIST_FILE);
    remove_path(ALERT_LOG_FILE);
    remove_path(ADDRESS_LOG_FILE);
    // Who holds which address starts afresh with each input, as at start.
    address_watch_open();
    if (flags & 4) FUZZ_CHECK(mkdir(STATION_LIST_FILE, 0700) == 0);
    if (flags & 8) FUZZ_CHECK(mkdir(ALERT_LOG_FILE, 0700) == 0);
    run_mode = (flags & 1) ? MODE_ALERT : MODE_LEARN;
    model_added.clear();
    if (nearly_full && !reuse) {
        // Rows as the loader adds them, in a part of the address space the
        // frames can reach too (first byte 0x02).
        for (int row = 1; row <= NEARLY_FULL; row++) {
            strcpy(station_table[station_table_append(nearly_full_rows[row - 1])].ip, "none");
        }
    }
}

void handle(const uint8_t* bytes, size_t caplen, bool list_usable) {
    // The frame alone in a buffer of its own size, so that any read past the
    // captured length is caught.
    u_char* frame = static_cast<u_char*>(malloc(caplen == 0 ? 1 : caplen));
    FUZZ_CHECK(frame != nullptr);
    if (caplen > 0) memcpy(frame, bytes, caplen);
    pcap_pkthdr header{};
    header.caplen = static_cast<bpf_u_int32>(caplen);
    header.len = 60;

    char mac_before[MAC_TEXT_SIZE], ip_before[IP_TEXT_SIZE];
    memcpy(mac_before, current_mac, sizeof mac_before);
    memcpy(ip_before, current_ip, sizeof ip_before);
    const int count_before = station_count;
    // ARP or neighbour discovery, behind at most two tags, captured whole.
    std::string mac, ip;
    const bool whole = expected_ip_text(frame, caplen, &ip);
    bool known_before = false;
    if (whole) {
        mac = mac_text(frame + 6);
        known_before = model_known(mac);
    }

    packet_handler(nullptr, &header, frame);

    if (!whole) {
        // Passed over: nothing changes.
        FUZZ_CHECK(memcmp(mac_before, current_mac, sizeof mac_before) == 0);
        FUZZ_CHECK(memcmp(ip_before, current_ip, sizeof ip_before) == 0);
        FUZZ_CHECK(station_count == count_before);
    } else {
        FUZZ_CHECK(memcmp(current_mac, mac.c_str(), MAC_TEXT_SIZE) == 0);
        FUZZ_CHECK(ip == current_ip);
        if (run_mode == MODE_ALERT || !list_usable || known_before ||
            count_before == STATION_CAPACITY) {
            FUZZ_CHECK(station_count == count_before);
        } else {
            // A new station in learn mode fills exactly the next row: its
            // source, never the MAC the frame gives for its address.
            FUZZ_CHECK(station_count == count_before + 1);
            FUZZ_CHECK(strcmp(station_table[station_count].mac, current_mac) == 0);
            model_added.push_back(mac);
        }
        FUZZ_CHECK(station_known(current_mac) == model_known(current_mac));
    }
    FUZZ_CHECK(station_count >= 0 && station_count <= STATION_CAPACITY);
    free(frame);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    enter_private_directory(argc, argv);
    for (int row = 1; row <= NEARLY_FULL; row++) {
        const std::string mac = mac_text(NEARLY_FULL_BASE | static_cast<unsigned>(row));
        memcpy(nearly_full_rows[row - 1], mac.c_str(), MAC_TEXT_SIZE);
    }
    discard_standard_output();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const unsigned flags = data[0];
    reset(flags);
    const bool list_usable = (flags & 4) == 0;
    size_t pos = 1;
    while (pos < size) {
        size_t len = data[pos++];
        if (len > size - pos) len = size - pos;
        handle(data + pos, len, list_usable);
        pos += len;
    }
    // Learning wrote each new station once, with CR LF, in table order.
    if (run_mode == MODE_LEARN && list_usable) {
        std::string expected;
        for (int row = (flags & 2) ? NEARLY_FULL + 1 : 1; row <= station_count; row++) {
            expected += std::string(station_table[row].mac) + "\r\n";
        }
        std::string written;
        if (FILE* f = fopen(STATION_LIST_FILE, "rb")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) written.append(buf, n);
            fclose(f);
        }
        FUZZ_CHECK(written == expected);
    }
    return 0;
}
