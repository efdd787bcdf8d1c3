#include "stalled_servers.h"

#include <chrono>
#include <map>
#include <mutex>

#include "error_text.h"

namespace bsmtp {

namespace {

using Clock = std::chrono::steady_clock;

// The library may be called from several threads at once.
std::mutex guard;
// When each server last timed out, for servers still in their pause.
std::map<std::string, Clock::time_point> timed_out_at;

}  // namespace

bool may_try_server(const std::string& where, std::string& error) {
    std::lock_guard<std::mutex> lock(guard);
    auto it = timed_out_at.find(where);
    if (it == timed_out_at.end()) return true;
    auto ago = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - it->second);
    if (ago.count() >= kStalledServerPauseSeconds) {
        timed_out_at.erase(it);
        return true;
    }
    error =
        fit_error("mail server ", where,
                  " timed out " + std::to_string(ago.count()) + " s ago; not tried again before " +
                      std::to_string(kStalledServerPauseSeconds) + " s");
    return false;
}

void note_server_attempt(const std::string& where, bool timed_out) {
    std::lock_guard<std::mutex> lock(guard);
    if (!timed_out) {
        timed_out_at.erase(where);
        return;
    }
    const Clock::time_point now = Clock::now();
    // Pauses that are over go, so the memory stays as small as the servers in use.
    for (auto it = timed_out_at.begin(); it != timed_out_at.end();) {
        it = now - it->second >= std::chrono::seconds(kStalledServerPauseSeconds)
                 ? timed_out_at.erase(it)
                 : std::next(it);
    }
    timed_out_at[where] = now;
}

}  // namespace bsmtp
