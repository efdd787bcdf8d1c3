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
struct Pause {
    Clock::time_point since;
    ServerPause why;
};
// When and why each server was paused, for servers still in their pause.
std::map<std::string, Pause> timed_out_at;

}  // namespace

bool may_try_server(const std::string& where, std::string& error) {
    std::lock_guard<std::mutex> lock(guard);
    auto it = timed_out_at.find(where);
    if (it == timed_out_at.end()) return true;
    auto ago = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - it->second.since);
    if (ago.count() >= kStalledServerPauseSeconds) {
        timed_out_at.erase(it);
        return true;
    }
    const char* what =
        it->second.why == ServerPause::login_refused ? " refused the login " : " timed out ";
    error = fit_error("mail server ", where,
                      what + std::to_string(ago.count()) + " s ago; not tried again before " +
                          std::to_string(kStalledServerPauseSeconds) + " s");
    return false;
}

void note_server_attempt(const std::string& where, ServerPause pause) {
    std::lock_guard<std::mutex> lock(guard);
    if (pause == ServerPause::none) {
        timed_out_at.erase(where);
        return;
    }
    const Clock::time_point now = Clock::now();
    // Pauses that are over go, so the memory stays as small as the servers in use.
    for (auto it = timed_out_at.begin(); it != timed_out_at.end();) {
        it = now - it->second.since >= std::chrono::seconds(kStalledServerPauseSeconds)
                 ? timed_out_at.erase(it)
                 : std::next(it);
    }
    timed_out_at[where] = Pause{now, pause};
}

}  // namespace bsmtp
