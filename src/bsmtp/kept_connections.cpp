#include "kept_connections.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace bsmtp {

namespace {

using Clock = std::chrono::steady_clock;

struct Kept {
    std::string key;
    CURL* curl = nullptr;
    bool busy = false;
    Clock::time_point last_used;
};

struct Keeper {
    std::mutex guard;
    std::condition_variable changed;
    std::vector<Kept> kept;
    bool closer_started = false;
    int closing = 0;  // handles the closing thread is saying QUIT on
};

// Never destroyed: the closing thread may still look at it while the process
// exits.
Keeper& keeper() {
    static Keeper* k = new Keeper;
    return *k;
}

// Ends the handle's connection with QUIT (libcurl sends it on clean-up),
// waiting for the server until `deadline` at the most. libcurl says that QUIT
// through an inner handle that keeps the last delivery's 30-second limits, so
// the limit is kept here: at the deadline the socket is shut down under
// libcurl, which ends its wait at once. A deadline already past closes
// without waiting at all.
void close_handle(CURL* curl, Clock::time_point deadline) {
    curl_socket_t socket_in_use = CURL_SOCKET_BAD;
    int watched = -1;
    // A descriptor of our own for the socket: libcurl closes its one on
    // clean-up, and that number may be someone else's by the deadline.
    if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &socket_in_use) == CURLE_OK &&
        socket_in_use != CURL_SOCKET_BAD) {
        watched = fcntl(socket_in_use, F_DUPFD_CLOEXEC, 0);
    }
    std::mutex guard;
    std::condition_variable finished;
    bool done = false;
    std::thread timer;
    if (watched >= 0) {
        if (Clock::now() < deadline) {
            try {
                timer = std::thread([&] {
                    std::unique_lock<std::mutex> lock(guard);
                    if (!finished.wait_until(lock, deadline, [&] { return done; }))
                        shutdown(watched, SHUT_RDWR);
                });
            } catch (...) {
                // No thread to keep the time: no QUIT either.
                shutdown(watched, SHUT_RDWR);
            }
        } else {
            shutdown(watched, SHUT_RDWR);
        }
    }
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, kQuitReplySeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kQuitReplySeconds);
    curl_easy_cleanup(curl);
    {
        std::lock_guard<std::mutex> lock(guard);
        done = true;
    }
    finished.notify_all();
    if (timer.joinable()) timer.join();
    if (watched >= 0) close(watched);
}

Clock::time_point quit_deadline() {
    return Clock::now() + std::chrono::seconds(kQuitReplySeconds);
}

// Takes out of `k` the idle handles that `leave` says go; the caller closes
// them outside the lock.
template <typename Leave>
std::vector<CURL*> take_idle(Keeper& k, Leave leave) {
    std::vector<CURL*> going;
    for (auto it = k.kept.begin(); it != k.kept.end();) {
        if (!it->busy && leave(*it)) {
            if (it->curl != nullptr) going.push_back(it->curl);
            it = k.kept.erase(it);
        } else {
            ++it;
        }
    }
    return going;
}

// Closes connections that have been idle for kIdleCloseSeconds.
void close_idle_connections() {
    Keeper& k = keeper();
    std::unique_lock<std::mutex> lock(k.guard);
    for (;;) {
        const Clock::time_point now = Clock::now();
        const auto idle = std::chrono::seconds(kIdleCloseSeconds);
        std::vector<CURL*> going =
            take_idle(k, [&](const Kept& e) { return now - e.last_used >= idle; });
        if (!going.empty()) {
            k.closing += static_cast<int>(going.size());
            lock.unlock();
            const Clock::time_point deadline = quit_deadline();
            for (CURL* c : going) close_handle(c, deadline);
            lock.lock();
            k.closing -= static_cast<int>(going.size());
            k.changed.notify_all();
            continue;
        }
        Clock::time_point next = Clock::time_point::max();
        for (const Kept& e : k.kept) {
            if (!e.busy && e.last_used + idle < next) next = e.last_used + idle;
        }
        if (next == Clock::time_point::max()) {
            k.changed.wait(lock);
        } else {
            k.changed.wait_until(lock, next);
        }
    }
}

// The closing thread. Out of memory, it ends rather than take the process
// down; the connections are then closed at the next delivery or at exit.
void closer() {
    try {
        close_idle_connections();
    } catch (...) {
        Keeper& k = keeper();
        std::lock_guard<std::mutex> lock(k.guard);
        k.closer_started = false;
    }
}

}  // namespace

ConnectionLease::ConnectionLease(const std::string& key) : key_(key) {
    Keeper& k = keeper();
    std::vector<CURL*> going;
    {
        std::lock_guard<std::mutex> lock(k.guard);
        // Another server line (or other credentials) now: what was kept for
        // the old one goes.
        going = take_idle(k, [&](const Kept& e) { return e.key != key; });
        auto it =
            std::find_if(k.kept.begin(), k.kept.end(), [&](const Kept& e) { return e.key == key; });
        if (it == k.kept.end()) {
            k.kept.push_back(Kept{key, nullptr, true, Clock::now()});
            kept_ = true;
        } else if (!it->busy) {
            it->busy = true;
            kept_ = true;
            curl_ = it->curl;
        }
        // Held by another delivery: a handle of our own, not kept.
    }
    const Clock::time_point deadline = quit_deadline();
    for (CURL* c : going) close_handle(c, deadline);
    is_new_ = curl_ == nullptr;
    if (curl_ == nullptr) curl_ = curl_easy_init();
}

ConnectionLease::~ConnectionLease() {
    if (!kept_) {
        if (curl_ != nullptr) close_handle(curl_, discard_ ? Clock::now() : quit_deadline());
        return;
    }
    Keeper& k = keeper();
    bool keep = !discard_ && curl_ != nullptr;
    {
        std::lock_guard<std::mutex> lock(k.guard);
        if (keep && !k.closer_started) {
            // Without the closing thread an idle connection would stay open
            // until exit: it is closed now instead. Nothing is thrown out of
            // here, whatever memory is left.
            try {
                std::thread(closer).detach();
                k.closer_started = true;
            } catch (...) {
                keep = false;
            }
        }
        for (auto it = k.kept.begin(); it != k.kept.end(); ++it) {
            if (it->key != key_ || !it->busy) continue;
            if (keep) {
                it->busy = false;
                it->curl = curl_;
                it->last_used = Clock::now();
            } else {
                k.kept.erase(it);
            }
            break;
        }
    }
    k.changed.notify_all();
    if (!keep && curl_ != nullptr) close_handle(curl_, discard_ ? Clock::now() : quit_deadline());
}

void close_kept_connections() {
    Keeper& k = keeper();
    // One deadline for everything the exit waits for.
    const Clock::time_point deadline = quit_deadline();
    std::vector<CURL*> going;
    {
        std::unique_lock<std::mutex> lock(k.guard);
        // Without memory for the list the connections just close with the
        // process: nothing may be thrown out of an exit handler.
        try {
            going = take_idle(k, [](const Kept&) { return true; });
        } catch (...) {
            return;
        }
        // A QUIT the closing thread is saying right now must be done before
        // libcurl and OpenSSL clean up behind it; its own deadline is no
        // later than this one.
        k.changed.wait_until(lock, deadline + std::chrono::milliseconds(500),
                             [&] { return k.closing == 0; });
    }
    for (CURL* c : going) close_handle(c, deadline);
}

}  // namespace bsmtp
