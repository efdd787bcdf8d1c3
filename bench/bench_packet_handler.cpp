// What one frame costs the watcher: the real packet_handler, the real loader
// and a real list file, in a temporary working directory removed at the end.
// Registered stations only, so nothing is printed or written per frame; a run
// that raised an alert or learned a station reports an error instead.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <limits.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include "bindings/address_watch.h"
#include "capture/capture.h"
#include "frames.h"
#include "inventory/inventory.h"
#include "inventory/vendor.h"
#include "quorvale_mon.h"
#include "reference_models.h"
#include "registry/registry.h"

namespace {

using Frame = std::array<u_char, ARP_FRAME_LEN>;

constexpr const char* REPLAY_FILE = "replay.pcap";
constexpr long REPLAY_FRAMES = 1000000;

// Station n (1-based) has the source address 02:5E:10:00:hi:lo and the
// sender address 10.x.y.z, x.y.z its number.
Mac station_address(int n) {
    return mac_of(0x025E10000000ull | static_cast<uint32_t>(n));
}

Frame arp_frame(int n) {
    Frame f;
    const Ip ip = {10, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                   static_cast<uint8_t>(n)};
    write_arp_frame(f.data(), station_address(n).data(), ip.data());
    return f;
}

off_t file_size(const char* name) {
    struct stat st;
    return stat(name, &st) == 0 ? st.st_size : -1;
}

// Writes a list of stations 1 to `rows` and loads it as a start does. The
// loader's count line goes to /dev/null.
bool load_stations(int rows) {
    FILE* list = fopen(STATION_LIST_FILE, "wb");
    if (list == nullptr) return false;
    for (int n = 1; n <= rows; n++) fprintf(list, "%s\r\n", mac_text(station_address(n)).c_str());
    if (fclose(list) != 0) return false;

    registry_reset();
    fflush(stderr);
    int saved_err = dup(2);
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null_fd, 2);
    close(null_fd);
    load_station_list();
    // The inventory's table is on, as in a watcher: every frame notes its
    // station there.
    inventory_close();
    unlink(INVENTORY_FILE);
    inventory_open(IEEE_DATA_FOLDER);
    // And the address table: every frame's claim is looked up and judged.
    address_watch_open();
    dup2(saved_err, 2);
    close(saved_err);
    return station_count == rows;
}

// Processor time the benchmark's thread spends in its whole timed loop, in
// user and kernel mode (file reads included), so that other work on a shared
// machine does not count against the watcher.
class LoopClock {
  public:
    void start() { begin_ = now(); }
    void stop() { seconds_ = now() - begin_; }
    double seconds() const { return seconds_; }

  private:
    static double now() {
        timespec ts;
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    }
    double begin_ = 0;
    double seconds_ = 0;
};

void report_frames(benchmark::State& state, double frames, const LoopClock& clock) {
    if (frames <= 0 || clock.seconds() <= 0) return;
    state.counters["frames/s"] = frames / clock.seconds();
    state.counters["ns/frame"] = clock.seconds() * 1e9 / frames;
}

// Hands the same frame to packet_handler once per benchmark iteration.
template <typename Bytes>
LoopClock handle_repeatedly(benchmark::State& state, const Bytes& frame) {
    pcap_pkthdr header{};
    header.caplen = header.len = frame.size();
    LoopClock clock;
    clock.start();
    for (auto _ : state) {
        packet_handler(nullptr, &header, frame.data());
        benchmark::ClobberMemory();
    }
    clock.stop();
    return clock;
}

// The row the station sits in: 0 first, 1 middle, 2 last.
int row_at(int rows, int where) {
    return where == 0 ? 1 : where == 1 ? (rows + 1) / 2 : rows;
}

const char* const WHERE[] = {"first", "middle", "last"};

void alert_registered(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    const int where = static_cast<int>(state.range(1));
    if (!load_stations(rows)) {
        state.SkipWithError("the station list did not load");
        return;
    }
    unlink(ALERT_LOG_FILE);
    run_mode = MODE_ALERT;
    const LoopClock clock = handle_repeatedly(state, arp_frame(row_at(rows, where)));

    if (file_size(ALERT_LOG_FILE) >= 0) state.SkipWithError("an alert was raised");
    report_frames(state, static_cast<double>(state.iterations()), clock);
    state.SetLabel(std::to_string(rows) + " rows, station in the " + WHERE[where] + " row");
}

// Alert mode, a registered station speaking IPv6 neighbour discovery, with a
// full table and the station in the last row; untagged unless `tags` is 1.
void alert_registered_nd(benchmark::State& state) {
    const uint8_t type = static_cast<uint8_t>(state.range(0));
    const bool tagged_frame = state.range(1) != 0;
    if (!load_stations(STATION_CAPACITY)) {
        state.SkipWithError("the station list did not load");
        return;
    }
    unlink(ALERT_LOG_FILE);
    run_mode = MODE_ALERT;
    const Ip6 source = ip6_of({0xfe80, 0, 0, 0, 0x025e, 0x10ff, 0xfe00, 0x0fcf});
    std::vector<uint8_t> frame = icmpv6_frame(station_address(STATION_CAPACITY), type, source);
    if (tagged_frame) frame = tagged(frame, {0x8100000A});
    const LoopClock clock = handle_repeatedly(state, frame);

    if (file_size(ALERT_LOG_FILE) >= 0) state.SkipWithError("an alert was raised");
    if (strcmp(current_ip, "fe80::25e:10ff:fe00:fcf") != 0) {
        state.SkipWithError("the frame was not read as neighbour discovery");
    }
    report_frames(state, static_cast<double>(state.iterations()), clock);
    state.SetLabel(std::string(type == ND_NEIGHBOUR_SOLICITATION    ? "neighbour solicitation"
                               : type == ND_NEIGHBOUR_ADVERTISEMENT ? "neighbour advertisement"
                                                                    : "router solicitation") +
                   (tagged_frame ? ", 802.1Q tag" : "") + ", 4047 rows, station in the last row");
}

// Alert mode, a registered station (the last of 4047) claiming a new random
// IPv4 address with every frame: forged claims at flood rates, the address
// table full after its first 65,536 and then forgetting the longest unheard
// for each frame.
void claims_flood(benchmark::State& state) {
    if (!load_stations(STATION_CAPACITY)) {
        state.SkipWithError("the station list did not load");
        return;
    }
    unlink(ALERT_LOG_FILE);
    run_mode = MODE_ALERT;
    Frame frame = arp_frame(STATION_CAPACITY);
    pcap_pkthdr header{};
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    std::mt19937 random(7);
    long long frames = 0;
    LoopClock clock;
    clock.start();
    for (auto _ : state) {
        const uint32_t address = static_cast<uint32_t>(random());
        memcpy(frame.data() + 28, &address, 4);
        header.ts.tv_usec = static_cast<suseconds_t>(frames % 1000000);
        header.ts.tv_sec = static_cast<time_t>(frames / 1000000);
        packet_handler(nullptr, &header, frame.data());
        frames++;
    }
    clock.stop();

    if (file_size(ALERT_LOG_FILE) >= 0) state.SkipWithError("an alert was raised");
    if (frames > BINDING_ROWS && bindings_count() != BINDING_ROWS)
        state.SkipWithError("the address table is not at its cap");
    report_frames(state, static_cast<double>(frames), clock);
    state.SetLabel("a random address a frame, 4047 rows, the table at its cap of 65536");
}

void learn_known(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    if (!load_stations(rows)) {
        state.SkipWithError("the station list did not load");
        return;
    }
    const off_t list_size = file_size(STATION_LIST_FILE);
    run_mode = MODE_LEARN;
    const LoopClock clock = handle_repeatedly(state, arp_frame(rows));

    if (station_count != rows || file_size(STATION_LIST_FILE) != list_size) {
        state.SkipWithError("a station was learned");
    }
    report_frames(state, static_cast<double>(state.iterations()), clock);
    state.SetLabel(std::to_string(rows) + " rows, station in the last row, list file opened " +
                   "and closed per frame");
}

// REPLAY_FRAMES frames from all 4047 stations in random order.
bool write_replay_file() {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    if (dead == nullptr) return false;
    pcap_dumper_t* dumper = pcap_dump_open(dead, REPLAY_FILE);
    if (dumper == nullptr) {
        pcap_close(dead);
        return false;
    }
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> station(1, STATION_CAPACITY);
    pcap_pkthdr header{};
    for (long i = 0; i < REPLAY_FRAMES; i++) {
        const Frame frame = arp_frame(station(rng));
        header.ts.tv_sec = 1700000000 + i / 1000000;
        header.ts.tv_usec = i % 1000000;
        header.caplen = header.len = frame.size();
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data());
    }
    bool ok = pcap_dump_flush(dumper) == 0;
    pcap_dump_close(dumper);
    pcap_close(dead);
    return ok;
}

void replay(benchmark::State& state) {
    static const bool written = write_replay_file();
    if (!written) {
        state.SkipWithError("the replay file could not be written");
        return;
    }
    if (!load_stations(STATION_CAPACITY)) {
        state.SkipWithError("the station list did not load");
        return;
    }
    unlink(ALERT_LOG_FILE);
    run_mode = MODE_ALERT;

    long frames = 0;
    LoopClock clock;
    clock.start();
    for (auto _ : state) {
        char errbuf[PCAP_ERRBUF_SIZE];
        pcap_t* capture = pcap_open_offline(REPLAY_FILE, errbuf);
        if (capture == nullptr) {
            state.SkipWithError(errbuf);
            return;
        }
        // The watcher's own callback, as run_capture hands it to pcap_loop.
        int result = pcap_loop(capture, -1, packet_handler, nullptr);
        pcap_close(capture);
        if (result != 0) {
            state.SkipWithError("the replay file could not be read to its end");
            return;
        }
        frames += REPLAY_FRAMES;
    }
    clock.stop();

    if (file_size(ALERT_LOG_FILE) >= 0) state.SkipWithError("an alert was raised");
    report_frames(state, static_cast<double>(frames), clock);
    state.SetLabel("alert mode, 4047 rows, 1000000 frames from a pcap file");
}

// What one write of the inventory costs: `pairs` stations heard since the
// last write, put into stations.db in one transaction (rows inserted the
// first time, updated after).
void inventory_write(benchmark::State& state) {
    const int pairs = static_cast<int>(state.range(0));
    if (!load_stations(1)) {
        state.SkipWithError("the station list did not load");
        return;
    }
    const Frame frame = arp_frame(1);
    struct pcap_pkthdr header = {};
    header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
    long writes = 0;
    // Wall time: the capture waits for the write, disk and all.
    std::chrono::steady_clock::duration spent{};
    for (auto _ : state) {
        state.PauseTiming();
        for (int n = 0; n < pairs; n++) {
            const Frame f = arp_frame(n);
            header.ts.tv_sec = 1797148800 + writes;
            packet_handler(nullptr, &header, f.data());
        }
        state.ResumeTiming();
        const auto begin = std::chrono::steady_clock::now();
        inventory_write_now();
        spent += std::chrono::steady_clock::now() - begin;
        writes++;
    }
    state.counters["ms/write"] = benchmark::Counter(
        std::chrono::duration<double, std::milli>(spent).count() / static_cast<double>(writes));
    state.SetLabel("alert mode, stations.db in a temporary folder");
}
BENCHMARK(inventory_write)->Arg(4047)->Arg(20000)->ArgName("pairs")->Unit(benchmark::kMillisecond);

// What the same search cost before the index: every row compared in turn.
void plain_scan_reference(benchmark::State& state) {
    if (!load_stations(STATION_CAPACITY)) {
        state.SkipWithError("the station list did not load");
        return;
    }
    const std::string mac = station_table[STATION_CAPACITY].mac;
    LoopClock clock;
    clock.start();
    for (auto _ : state) {
        bool found = scan_known(mac.c_str());
        benchmark::DoNotOptimize(found);
    }
    clock.stop();
    report_frames(state, static_cast<double>(state.iterations()), clock);
    state.SetLabel("reference only: the plain scan, 4047 rows, station in the last row");
}

}  // namespace

BENCHMARK(alert_registered)
    ->ArgsProduct({{1, 100, STATION_CAPACITY}, {0, 1, 2}})
    ->ArgNames({"rows", "where"});
BENCHMARK(alert_registered_nd)
    ->Args({ND_NEIGHBOUR_SOLICITATION, 0})
    ->Args({ND_NEIGHBOUR_ADVERTISEMENT, 0})
    ->Args({ND_ROUTER_SOLICITATION, 0})
    ->Args({ND_NEIGHBOUR_SOLICITATION, 1})
    ->ArgNames({"type", "tags"});
BENCHMARK(claims_flood)->Iterations(2000000);
BENCHMARK(learn_known)->Arg(1)->Arg(STATION_CAPACITY)->ArgName("rows");
BENCHMARK(replay)->Unit(benchmark::kMillisecond);
BENCHMARK(plain_scan_reference);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    char work[] = "/tmp/quorvale_bench.XXXXXX";
    char saved_cwd[PATH_MAX];
    if (mkdtemp(work) == nullptr || getcwd(saved_cwd, sizeof saved_cwd) == nullptr ||
        chdir(work) != 0) {
        perror("bench: temporary working directory");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    int status = chdir(saved_cwd) == 0 ? 0 : 1;
    std::error_code error;
    std::filesystem::remove_all(work, error);
    return error ? 1 : status;
}
