// The live capture: opening the adapter with a kernel buffer that rides out a
// stalled mail, handing the frames to packet_handler, and telling the
// operator about every frame the kernel had to drop all the same.
#include <poll.h>
#include <time.h>

#include <cstdio>

#include "capture/capture.h"
#include "registry/registry.h"

namespace {

constexpr int SNAPSHOT_LENGTH = 65536;
constexpr int PROMISCUOUS = 1;
constexpr int READ_TIMEOUT_MS = 1000;
// An ARP frame takes 128 bytes of the kernel's ring, 152 once an adapter has
// padded it to the Ethernet minimum of 60 bytes. 40 MiB holds about 274,000 of
// the padded ones: a mail server stalling for 31 s at 8,000 frames a second.
constexpr int CAPTURE_BUFFER_BYTES = 40 * 1024 * 1024;
// Frames handled between two looks at the clock, so that a flood that never
// lets the ring run dry still has its drop count read every second.
constexpr int FRAMES_PER_DISPATCH = 256;
constexpr int DROP_LOOK_INTERVAL_MS = 1000;

// The capture whose drop count is reported.
pcap_t* watched;
// The library's running drop count at the last look, and when that was.
u_int drops_seen;
struct timespec last_look;

long ms_since(const struct timespec& then) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return (now.tv_sec - then.tv_sec) * 1000 + (now.tv_nsec - then.tv_nsec) / 1000000;
}

// Says on standard error how many frames the kernel dropped since the last
// look, if any.
void report_dropped_frames() {
    clock_gettime(CLOCK_MONOTONIC_COARSE, &last_look);
    struct pcap_stat stats;
    if (pcap_stats(watched, &stats) != 0) return;
    // The count runs on from the start of the capture; unsigned arithmetic
    // stays right when it wraps.
    u_int dropped = stats.ps_drop - drops_seen;
    drops_seen = stats.ps_drop;
    if (dropped != 0) {
        fprintf(stderr,
                "%u frames were dropped while the watcher was busy: the stations in them were "
                "not checked\n",
                dropped);
    }
}

}  // namespace

pcap_t* open_capture(const char* device) {
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* handle = pcap_create(device, errbuf);
    if (handle == nullptr) return nullptr;
    // A warning from the activation (promiscuous mode not supported, for
    // one) still leaves a working capture.
    if (pcap_set_snaplen(handle, SNAPSHOT_LENGTH) != 0 ||
        pcap_set_promisc(handle, PROMISCUOUS) != 0 ||
        pcap_set_timeout(handle, READ_TIMEOUT_MS) != 0 ||
        pcap_set_buffer_size(handle, CAPTURE_BUFFER_BYTES) != 0 || pcap_activate(handle) < 0 ||
        pcap_setnonblock(handle, 1, errbuf) != 0) {
        pcap_close(handle);
        return nullptr;
    }
    return handle;
}

void watch_frames(pcap_t* handle) {
    watched = handle;
    after_alert = report_dropped_frames;
    drops_seen = 0;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &last_look);
    const int fd = pcap_get_selectable_fd(handle);
    for (;;) {
        // Ends with an error, for one when the adapter is gone.
        int handled = pcap_dispatch(handle, FRAMES_PER_DISPATCH, packet_handler, nullptr);
        if (handled < 0) break;
        if (ms_since(last_look) >= DROP_LOOK_INTERVAL_MS) report_dropped_frames();
        if (handled == 0) {
            // Nothing waiting: sleep until frames come, at most until the next look.
            struct pollfd ready = {fd, POLLIN, 0};
            poll(&ready, 1, DROP_LOOK_INTERVAL_MS);
        }
    }
    report_dropped_frames();
    after_alert = nullptr;
    watched = nullptr;
}
