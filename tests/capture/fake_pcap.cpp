/*
 * Defines libpcap's entry points with results scripted through fake_pcap(), and logs each call
 * together with what it was handed, so a test can check the order of calls and what standard error
 * held at each one. pcap_findalldevs builds its list from behaviour.adapters into file-scope
 * vectors, which stay in place until the next call to it. pcap_create resets the dispatch and
 * stats counters. pcap_dispatch then replays the scripted frames into the caller's callback.
 * pcap_activate and pcap_stats step through their scripted lists and repeat the last entry once
 * they run past its end.
 */
#include "fake_pcap.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "capture/capture.h"
#include "quorvale_mon.h"

namespace {

// Read afresh at each call, so a change made through fake_pcap() takes effect at the next call.
FakePcapBehaviour behaviour;
int log_fd = -1;

// The list handed out, and what the handle and filter calls must be given back.
std::vector<pcap_if_t> records;
// Zero-initialised, so its addr is null; it is handed out for an adapter with has_addresses set
// but no hardware or IPv4 address.
pcap_addr address_record;
// Address records and their socket addresses, per adapter.
std::vector<std::vector<pcap_addr>> address_lists;
// sockaddr_storage is large enough for either a sockaddr_ll or a sockaddr_in; every
// pcap_findalldevs call reassigns these vectors, so pointers from an earlier list go stale.
std::vector<std::vector<sockaddr_storage>> socket_addresses;
// Lets pcap_freealldevs tell the list it handed out from any other pointer.
pcap_if_t* handed_out_head = nullptr;
char handle_storage[16];
// Only ever compared, by which_handle; the buffer behind it is never read or written here.
pcap_t* const kHandle = reinterpret_cast<pcap_t*>(handle_storage);
bpf_program* compiled_program = nullptr;
size_t dispatch_calls = 0;
size_t stats_calls = 0;
// Unlike the two counters above, pcap_create does not reset this one, so it counts activations
// across every handle.
size_t activate_calls = 0;

// Each line ends with " @N", N the bytes on standard error (a file) so far.
void log_line(const std::string& line) {
    if (log_fd < 0) return;
    // lseek on fd 2 gives the bytes written so far only when standard error is a file; on a pipe
    // it fails and the line ends in " @-1".
    std::string text = line + " @" + std::to_string(lseek(2, 0, SEEK_CUR)) + "\n";
    ssize_t ignored = write(log_fd, text.data(), text.size());
    (void)ignored;
}

const char* which_handle(pcap_t* p) {
    return p == kHandle ? "handle" : "other-handle";
}

}  // namespace

FakePcapBehaviour& fake_pcap() {
    return behaviour;
}

void fake_pcap_log_to(int fd) {
    log_fd = fd;
}

int pcap_findalldevs(pcap_if_t** alldevs, char* errbuf) {
    log_line("pcap_findalldevs");
    if (behaviour.findalldevs_fails) {
        snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s", behaviour.findalldevs_error.c_str());
        return -1;
    }
    // Assigning every vector again drops the records from any earlier call.
    records.assign(behaviour.adapters.size(), pcap_if_t{});
    address_lists.assign(records.size(), {});
    socket_addresses.assign(records.size(), {});
    for (size_t i = 0; i < records.size(); i++) {
        const FakeAdapter& a = behaviour.adapters[i];
        // Links by index into the same vector, which is not resized afterwards, so the pointers
        // hold until the next call.
        records[i].next = i + 1 < records.size() ? &records[i + 1] : nullptr;
        // Points into the strings in behaviour.adapters, so those strings must stay unchanged
        // while the list is in use.
        records[i].name = const_cast<char*>(a.name.c_str());
        records[i].description =
            a.description ? const_cast<char*>(a.description->c_str()) : nullptr;
        records[i].flags = a.up ? PCAP_IF_UP | PCAP_IF_RUNNING : 0;
        // The packet-socket address first, as libpcap lists it on Linux.
        auto& sockets = socket_addresses[i];
        // One slot for the hardware address if there is one, plus one per IPv4 address.
        sockets.assign((a.hardware.empty() ? 0 : 1) + a.ipv4.size(), sockaddr_storage{});
        size_t n = 0;
        if (!a.hardware.empty()) {
            auto* link = reinterpret_cast<sockaddr_ll*>(&sockets[n++]);
            link->sll_family = AF_PACKET;
            link->sll_halen = static_cast<unsigned char>(a.hardware.size());
            // sll_halen keeps the full length, but at most 8 bytes, the size of sll_addr, are
            // copied; a 6-byte MAC copies all 6.
            memcpy(link->sll_addr, a.hardware.data(), std::min<size_t>(a.hardware.size(), 8));
        }
        for (const auto& ip : a.ipv4) {
            auto* inet = reinterpret_cast<sockaddr_in*>(&sockets[n++]);
            inet->sin_family = AF_INET;
            // A text that is not a dotted IPv4 address leaves sin_addr at zero, because the
            // storage was zeroed.
            inet_pton(AF_INET, ip.c_str(), &inet->sin_addr);
        }
        auto& list = address_lists[i];
        list.assign(sockets.size(), pcap_addr{});
        for (size_t k = 0; k < list.size(); k++) {
            list[k].next = k + 1 < list.size() ? &list[k + 1] : nullptr;
            list[k].addr = reinterpret_cast<sockaddr*>(&sockets[k]);
        }
        if (!list.empty()) {
            records[i].addresses = &list[0];
        } else {
            records[i].addresses = a.has_addresses ? &address_record : nullptr;
        }
    }
    // With no adapters the call still succeeds and hands out a null list.
    handed_out_head = records.empty() ? nullptr : &records[0];
    *alldevs = handed_out_head;
    return 0;
}

// Only logs; the storage is reused by the next pcap_findalldevs call.
void pcap_freealldevs(pcap_if_t* alldevs) {
    log_line(alldevs == handed_out_head && alldevs != nullptr ? "pcap_freealldevs head"
                                                              : "pcap_freealldevs other");
}

pcap_t* pcap_create(const char* device, char* errbuf) {
    log_line("pcap_create " + std::string(device) + (errbuf != nullptr ? " errbuf" : " null"));
    if (behaviour.create_fails) {
        snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: No such device exists", device);
        return nullptr;
    }
    // Resetting the counters makes each new handle replay the scripted dispatches and drop counts
    // from their start.
    dispatch_calls = 0;
    stats_calls = 0;
    return kHandle;
}

int pcap_set_snaplen(pcap_t* p, int snaplen) {
    log_line(std::string("pcap_set_snaplen ") + which_handle(p) + " " + std::to_string(snaplen));
    return 0;
}

int pcap_set_promisc(pcap_t* p, int promisc) {
    log_line(std::string("pcap_set_promisc ") + which_handle(p) + " " + std::to_string(promisc));
    return 0;
}

int pcap_set_timeout(pcap_t* p, int to_ms) {
    log_line(std::string("pcap_set_timeout ") + which_handle(p) + " " + std::to_string(to_ms));
    return 0;
}

int pcap_set_buffer_size(pcap_t* p, int size) {
    log_line(std::string("pcap_set_buffer_size ") + which_handle(p) + " " + std::to_string(size));
    return 0;
}

int pcap_activate(pcap_t* p) {
    log_line(std::string("pcap_activate ") + which_handle(p));
    if (behaviour.activate_results.empty()) return behaviour.activate_result;
    // With activate_results {2, 0}, the first call returns 2 and every later call returns 0.
    size_t at = std::min(activate_calls++, behaviour.activate_results.size() - 1);
    return behaviour.activate_results[at];
}

char* pcap_geterr(pcap_t*) {
    static char text[PCAP_ERRBUF_SIZE];
    // Static buffer, overwritten on each call.
    snprintf(text, sizeof text, "%s", behaviour.error_text.c_str());
    return text;
}

const char* pcap_statustostr(int status) {
    static char text[32];
    snprintf(text, sizeof text, "status %d", status);
    return text;
}

int pcap_setnonblock(pcap_t* p, int nonblock, char* errbuf) {
    log_line(std::string("pcap_setnonblock ") + which_handle(p) + " " + std::to_string(nonblock) +
             (errbuf != nullptr ? " errbuf" : " null"));
    return 0;
}

// A pipe with a byte in it: always ready, so waiting for frames costs no time.
int pcap_get_selectable_fd(pcap_t* p) {
    log_line(std::string("pcap_get_selectable_fd ") + which_handle(p));
    int fds[2];
    // Returns -1 if either the pipe or the write fails.
    if (pipe(fds) != 0 || write(fds[1], "x", 1) != 1) return -1;
    return fds[0];
}

int pcap_datalink(pcap_t* p) {
    log_line(std::string("pcap_datalink ") + which_handle(p));
    return behaviour.datalink;
}

int pcap_compile(pcap_t* p, bpf_program* fp, const char* str, int optimize, bpf_u_int32 netmask) {
    char mask[16];
    // Logged as eight hex digits, e.g. 0xffffff00.
    snprintf(mask, sizeof mask, "0x%08x", netmask);
    log_line(std::string("pcap_compile ") + which_handle(p) + " " + str + " " +
             std::to_string(optimize) + " " + mask);
    compiled_program = fp;
    return behaviour.compile_result;
}

int pcap_setfilter(pcap_t* p, bpf_program* fp) {
    log_line(std::string("pcap_setfilter ") + which_handle(p) +
             (fp == compiled_program ? " compiled" : " other-program"));
    return behaviour.setfilter_result;
}

// Releasing calls are not part of what the tests look at.
void pcap_freecode(bpf_program*) {}
void pcap_close(pcap_t*) {}

int pcap_dispatch(pcap_t* p, int cnt, pcap_handler callback, u_char* user) {
    log_line(std::string("pcap_dispatch ") + which_handle(p) + " " + std::to_string(cnt) +
             (callback == packet_handler ? " packet_handler" : " other-callback") +
             (user == nullptr ? " null" : " non-null"));
    // Past the end of the script it returns -1 and never calls the callback.
    if (dispatch_calls >= behaviour.dispatches.size()) return -1;
    const FakeDispatch& d = behaviour.dispatches[dispatch_calls++];
    for (const auto& frame : d.frames) {
        pcap_pkthdr header{};
        // Caplen and len both equal the frame's size; the timestamp stays zero.
        header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
        callback(user, &header, frame.data());
    }
    // Returned as scripted, whatever number of frames was delivered.
    return d.result;
}

int pcap_stats(pcap_t* p, pcap_stat* stats) {
    log_line(std::string("pcap_stats ") + which_handle(p));
    *stats = pcap_stat{};
    if (!behaviour.drop_counts.empty()) {
        // Steps through drop_counts the way pcap_activate does; every other field stays zero.
        size_t at = std::min(stats_calls++, behaviour.drop_counts.size() - 1);
        stats->ps_drop = behaviour.drop_counts[at];
    }
    return 0;
}
