// The live capture: opening the adapter with a kernel buffer that rides out a
// stalled mail, handing the frames to packet_handler, and telling the
// operator about every frame the kernel had to drop all the same.
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "capture/capture.h"
#include "inventory/inventory.h"
#include "platform/journal.h"
#include "platform/service.h"
#include "quorvale_mon.h"
#include "registry/registry.h"

namespace {

constexpr int SNAPSHOT_LENGTH = 65536;
constexpr int PROMISCUOUS = 1;
// The kernel hands over a block of the ring when it is full or this old: a
// frame on a quiet segment waits at most this long before it is handled.
// The original's 1000 ms made alerts come up to a second after their frame.
constexpr int READ_TIMEOUT_MS = 100;
// An ARP frame takes 128 bytes of the kernel's ring, 152 once an adapter has
// padded it to the Ethernet minimum of 60 bytes. 40 MiB holds about 274,000 of
// the padded ones: a mail server stalling for 31 s at 8,000 frames a second.
constexpr int CAPTURE_BUFFER_BYTES = 40 * 1024 * 1024;
// libpcap's own choice when none is set: the last size tried.
constexpr int DEFAULT_BUFFER_BYTES = 2 * 1024 * 1024;
// Address space kept free while the ring is sized, for what the watcher
// needs once it runs: the mail library's threads, libcurl, OpenSSL and its
// certificate store.
constexpr size_t HEADROOM_BYTES = 48 * 1024 * 1024;
constexpr double MIB = 1024.0 * 1024.0;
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

// The watched adapter's name, for the status line.
const char* watched_name;

// The signal that asked the watcher to stop (systemctl stop, Ctrl-C), or 0:
// the loop ends, what the inventory holds is written, and the watcher then
// ends by that signal as it always did.
volatile sig_atomic_t stop_signal;

void on_stop_signal(int sig) {
    stop_signal = sig;
    if (mail_under_way) {
        signal(sig, SIG_DFL);
        raise(sig);
    }
}

void catch_stop_signals() {
    stop_signal = 0;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the poll of an idle loop returns at once.
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &action, nullptr);
}

// Ends the process by the signal that stopped the loop, once the inventory
// is written: the caller and systemd see how it was stopped.
void end_by_stop_signal() {
    const int sig = stop_signal;
    if (sig == 0) return;
    signal(sig, SIG_DFL);
    raise(sig);
}

// Says on standard error how many frames the kernel dropped since the last
// look, if any; and tells systemd that the loop is alive and how it is doing
// (at most once a second, like the look itself).
void report_dropped_frames() {
    clock_gettime(CLOCK_MONOTONIC_COARSE, &last_look);
    struct pcap_stat stats;
    if (pcap_stats(watched, &stats) == 0) {
        // The count runs on from the start of the capture; unsigned
        // arithmetic stays right when it wraps.
        u_int dropped = stats.ps_drop - drops_seen;
        drops_seen = stats.ps_drop;
        if (dropped != 0) {
            counts.dropped += dropped;
            report_line(LINE_DROPPED,
                        "%u frames were dropped while the watcher was busy: the stations in them "
                        "were not checked\n",
                        dropped);
        }
    }
    inventory_flush_if_due();
    service_watchdog();
    char status[256];
    if (run_mode == MODE_LEARN) {
        snprintf(status, sizeof status, "%s: %lld frames, %lld stations learned, %lld dropped",
                 watched_name, counts.frames, counts.learned, counts.dropped);
    } else {
        snprintf(status, sizeof status,
                 "%s: %lld frames, %lld strangers, %lld conflicts, %lld mismatches, %lld new "
                 "routers, mails %lld sent %lld failed %lld held, %lld dropped",
                 watched_name, counts.frames, counts.strangers, counts.conflicts, counts.mismatches,
                 counts.rogue_routers, counts.mails_sent, counts.mails_failed, counts.mails_held,
                 counts.dropped);
    }
    service_status(status);
}

pcap_t* open_ring(const char* device, char* reason) {
    // Why the big buffer could not be had, for the line that says so.
    char shortage[PCAP_ERRBUF_SIZE] = "";
    // Under an address-space limit (systemd's LimitAS=, ulimit -v) the big
    // ring cannot be mapped: a smaller one still watches, and is said.
    for (int buffer = CAPTURE_BUFFER_BYTES;; buffer /= 2) {
        const bool last_try = buffer <= DEFAULT_BUFFER_BYTES;
        pcap_t* handle = pcap_create(device, reason);
        if (handle == nullptr) return nullptr;
        // A warning from the activation (promiscuous mode not supported, for
        // one) still leaves a working capture.
        int activated = PCAP_ERROR;
        if (pcap_set_snaplen(handle, SNAPSHOT_LENGTH) == 0 &&
            pcap_set_promisc(handle, PROMISCUOUS) == 0 &&
            pcap_set_timeout(handle, READ_TIMEOUT_MS) == 0 &&
            (last_try || pcap_set_buffer_size(handle, buffer) == 0)) {
            activated = pcap_activate(handle);
        }
        if (activated >= 0) {
            if (pcap_setnonblock(handle, 1, reason) != 0) {
                pcap_close(handle);
                return nullptr;
            }
            if (buffer != CAPTURE_BUFFER_BYTES) {
                // Halving 40 MiB gives 2.5 MiB: shown as it is.
                char got[32];
                snprintf(got, sizeof got, "%g MiB", buffer / MIB);
                // On a line of its own: an answer from a pipe leaves the
                // prompt's line open.
                fprintf(stderr,
                        "\nThe kernel would not give the capture its %d MiB buffer (%s): "
                        "capturing with %s, so a stalled mail drops frames sooner\n",
                        CAPTURE_BUFFER_BYTES / (1024 * 1024), shortage,
                        last_try ? "libpcap's default buffer" : got);
            }
            return handle;
        }
        const char* text = pcap_geterr(handle);
        snprintf(reason, PCAP_ERRBUF_SIZE, "%s",
                 text != nullptr && text[0] != '\0' ? text : pcap_statustostr(activated));
        pcap_close(handle);
        if (last_try || strstr(reason, strerror(ENOMEM)) == nullptr) return nullptr;
        if (buffer == CAPTURE_BUFFER_BYTES) snprintf(shortage, sizeof shortage, "%s", reason);
    }
}

}  // namespace

pcap_t* open_capture(const char* device, char* reason) {
    reason[0] = '\0';
    // Under an address-space limit a ring that takes all that is left would
    // leave the first mail without a thread or memory: the headroom is held
    // while the ring is sized, then given back. Where even it cannot be had
    // the ring is sized as before.
    void* headroom = mmap(nullptr, HEADROOM_BYTES, PROT_NONE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    pcap_t* handle = open_ring(device, reason);
    if (headroom != MAP_FAILED) munmap(headroom, HEADROOM_BYTES);
    return handle;
}

void watch_frames(pcap_t* handle, const char* adapter) {
    watched = handle;
    watched_name = adapter;
    after_alert = report_dropped_frames;
    drops_seen = 0;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &last_look);
    const int fd = pcap_get_selectable_fd(handle);
    catch_stop_signals();
    while (stop_signal == 0) {
        // Ends with an error, for one when the adapter is gone.
        int handled = pcap_dispatch(handle, FRAMES_PER_DISPATCH, packet_handler, nullptr);
        if (handled < 0) break;
        // Counted per batch: a frame costs nothing more for it.
        counts.frames += handled;
        if (ms_since(last_look) >= DROP_LOOK_INTERVAL_MS) report_dropped_frames();
        if (handled == 0) {
            // Nothing waiting: sleep until frames come, at most until the next look.
            struct pollfd ready = {fd, POLLIN, 0};
            poll(&ready, 1, DROP_LOOK_INTERVAL_MS);
        }
    }
    char reason[PCAP_ERRBUF_SIZE];
    snprintf(reason, sizeof reason, "%s", pcap_geterr(handle));
    report_dropped_frames();
    after_alert = nullptr;
    watched = nullptr;
    inventory_close();
    end_by_stop_signal();
    // Not silence: the operator must know the watching has stopped, and why.
    fprintf(stderr, "\nThe capture on %s ended: %s\n", adapter, reason);
}
