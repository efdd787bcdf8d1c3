// What an alert mail costs: bursts of alert mails through the mail library
// to a local STARTTLS server that requires a login (the test kit's scripted
// server and CA), directly and behind a proxy that delays each direction by
// half a round trip. Reports mails a second, round trips a mail (counted by
// the proxy) and connections a burst. Needs root: the test CA is trusted in
// a private mount namespace of this process, nowhere else.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "bsmtp.h"
#include "process.h"
#include "scripted_smtp.h"
#include "test_ca.h"

namespace {

using Clock = std::chrono::steady_clock;

TestCa* trusted_ca = nullptr;

// bench/delay_proxy.py in front of `target`.
class DelayProxy {
  public:
    bool start(int target, int rtt_ms) {
        process_ = std::make_unique<BackgroundProcess>();
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         "-I",
                                         std::string(QUORVALE_BENCH_DIR) + "/delay_proxy.py",
                                         "--target",
                                         std::to_string(target),
                                         "--rtt-ms",
                                         std::to_string(rtt_ms),
                                         "--log",
                                         dir_.file("counts")};
        if (!process_->start(argv) || !process_->wait_for_stdout("\n", std::chrono::seconds(20))) {
            return false;
        }
        std::istringstream in(process_->out());
        std::string word;
        return static_cast<bool>(in >> word >> port_) && word == "port";
    }
    int port() const { return port_; }
    // Connections and round trips carried so far.
    bool counts(long* connections, long* round_trips) const {
        std::istringstream in(read_file(dir_.file("counts")));
        return static_cast<bool>(in >> *connections >> *round_trips);
    }

  private:
    TempDir dir_;
    std::unique_ptr<BackgroundProcess> process_;
    int port_ = 0;
};

size_t count_in(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// range(0): the round trip in ms, 0 for none (no proxy); range(1): mails a burst.
void mail_burst(benchmark::State& state) {
    const int rtt_ms = static_cast<int>(state.range(0));
    const int mails = static_cast<int>(state.range(1));
    double seconds = 0;
    long sent = 0, round_trips = 0, connections = 0, bursts = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ScriptedSmtpOptions options;
        options.starttls = "offer";
        options.tls_cert = trusted_ca->cert("good");
        options.tls_key = trusted_ca->key("good");
        options.require_login = true;
        ScriptedSmtp server;
        DelayProxy proxy;
        if (!server.start(options) || (rtt_ms > 0 && !proxy.start(server.port(), rtt_ms))) {
            state.SkipWithError("the server or the proxy did not start");
            return;
        }
        std::string url = "smtp://alice:s3cret@127.0.0.1:" +
                          std::to_string(rtt_ms > 0 ? proxy.port() : server.port());
        state.ResumeTiming();

        const Clock::time_point start = Clock::now();
        for (int i = 0; i < mails; i++) {
            std::string subject = "Unregistered station 192.0.2." + std::to_string(i % 250 + 1);
            std::string body = "02:00:5E:00:0A:01 192.0.2." + std::to_string(i % 250 + 1);
            char recipients[] = "ops@example.test";
            char sender[] = "watcher@example.test";
            char attachments[] = "";
            char error[BSMTP_ERROR_TEXT_SIZE] = "";
            if (BSendMail(url.data(), recipients, sender, subject.data(), body.data(), attachments,
                          error) == 0) {
                state.SkipWithError(error);
                return;
            }
        }
        seconds += std::chrono::duration<double>(Clock::now() - start).count();

        state.PauseTiming();
        sent += mails;
        bursts++;
        long proxy_connections = 0, proxy_round_trips = 0;
        if (rtt_ms > 0 && proxy.counts(&proxy_connections, &proxy_round_trips)) {
            round_trips += proxy_round_trips;
        }
        connections += static_cast<long>(count_in(server.log(), "== connected"));
        state.ResumeTiming();
    }
    if (seconds <= 0 || sent == 0) return;
    state.counters["mails/s"] = static_cast<double>(sent) / seconds;
    state.counters["connections/burst"] = static_cast<double>(connections) / bursts;
    if (rtt_ms > 0) {
        state.counters["round trips/mail"] = static_cast<double>(round_trips) / sent;
    }
    state.SetLabel(std::to_string(mails) + " mails a burst, " +
                   (rtt_ms > 0 ? std::to_string(rtt_ms) + " ms round trip" : "direct"));
}

}  // namespace

BENCHMARK(mail_burst)->Args({0, 100})->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(mail_burst)->Args({50, 20})->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (geteuid() != 0) {
        fprintf(stderr, "bench_mail: needs root, to trust its test CA in a mount namespace\n");
        return 1;
    }
    TestCa ca;
    if (!ca.make()) {
        fprintf(stderr, "bench_mail: %s\n", ca.error().c_str());
        return 1;
    }
    // The system's certificate folder, for this process only, holds the test CA.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(ca.trust_dir().c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) {
        perror("bench_mail: private certificate store");
        return 1;
    }
    trusted_ca = &ca;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
