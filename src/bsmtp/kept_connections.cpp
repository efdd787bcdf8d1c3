#include "kept_connections.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace bsmtp {

namespace {

using Clock = std::chrono::steady_clock;

// A QUIT that is not answered soon must not hold up the exit.
constexpr long kQuitReplySeconds = 2;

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

// Ends the handle's connection with QUIT (libcurl sends it on clean-up).
void close_handle(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, kQuitReplySeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kQuitReplySeconds);
    curl_easy_cleanup(curl);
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
void closer() {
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
            for (CURL* c : going) close_handle(c);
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
    for (CURL* c : going) close_handle(c);
    is_new_ = curl_ == nullptr;
    if (curl_ == nullptr) curl_ = curl_easy_init();
}

ConnectionLease::~ConnectionLease() {
    if (!kept_) {
        if (curl_ != nullptr) curl_easy_cleanup(curl_);
        return;
    }
    Keeper& k = keeper();
    std::lock_guard<std::mutex> lock(k.guard);
    for (Kept& e : k.kept) {
        if (e.key != key_ || !e.busy) continue;
        e.busy = false;
        e.curl = curl_;
        e.last_used = Clock::now();
        break;
    }
    if (!k.closer_started) {
        k.closer_started = true;
        std::thread(closer).detach();
    }
    k.changed.notify_all();
}

void close_kept_connections() {
    Keeper& k = keeper();
    std::vector<CURL*> going;
    {
        std::unique_lock<std::mutex> lock(k.guard);
        going = take_idle(k, [](const Kept&) { return true; });
        // A QUIT the closing thread is saying right now must be done before
        // libcurl and OpenSSL clean up behind it.
        k.changed.wait_for(lock, std::chrono::seconds(kQuitReplySeconds + 1),
                           [&] { return k.closing == 0; });
    }
    for (CURL* c : going) close_handle(c);
}

}  // namespace bsmtp
