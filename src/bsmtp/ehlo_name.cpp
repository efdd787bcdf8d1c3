#include "ehlo_name.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace bsmtp {

namespace {

using Clock = std::chrono::steady_clock;

bool is_host_name(const std::string& name) {
    if (name.empty()) return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

bool is_qualified(const std::string& name) {
    return is_host_name(name) && name.find('.') != std::string::npos;
}

// One look-up through glibc's asynchronous resolver, which can be waited for
// with a time limit. Its request must live until the resolver is done with
// it, so one given up on is kept here and freed once it has ended.
struct Lookup {
    std::string node;
    std::string service;
    addrinfo hints{};
    gaicb request{};
    gaicb* list[1] = {&request};
};

std::mutex guard;
std::vector<std::unique_ptr<Lookup>> abandoned;

struct Cached {
    std::string name;
    Clock::time_point when;
    bool known = false;
};
// The host's own qualified name, whatever the server (empty when it has
// none); and, where it has none, the address literal for each server.
Cached own_name;
std::map<std::string, Cached> literals;

bool fresh(const Cached& c, Clock::time_point now) {
    return c.known && now - c.when < std::chrono::seconds(kEhloNameKeptSeconds);
}

void free_ended_lookups() {
    for (auto it = abandoned.begin(); it != abandoned.end();) {
        if (gai_error(&(*it)->request) == EAI_INPROGRESS) {
            ++it;
            continue;
        }
        if ((*it)->request.ar_result != nullptr) freeaddrinfo((*it)->request.ar_result);
        it = abandoned.erase(it);
    }
}

// getaddrinfo that gives up at `deadline`; null when nothing was found by then.
addrinfo* resolve_until(const std::string& node, const std::string& service, const addrinfo& hints,
                        Clock::time_point deadline) {
    free_ended_lookups();
    auto lookup = std::make_unique<Lookup>();
    lookup->node = node;
    lookup->service = service;
    lookup->hints = hints;
    lookup->request.ar_name = lookup->node.c_str();
    lookup->request.ar_service = lookup->service.empty() ? nullptr : lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
    if (getaddrinfo_a(GAI_NOWAIT, lookup->list, 1, nullptr) != 0) return nullptr;
    for (;;) {
        const int state = gai_error(&lookup->request);
        if (state != EAI_INPROGRESS) return state == 0 ? lookup->request.ar_result : nullptr;
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        struct timespec wait = {static_cast<time_t>(ns / 1000000000),
                                static_cast<long>(ns % 1000000000)};
        gai_suspend(lookup->list, 1, &wait);
    }
    const int cancelled = gai_cancel(&lookup->request);
    if (cancelled == EAI_ALLDONE && lookup->request.ar_result != nullptr) {
        freeaddrinfo(lookup->request.ar_result);
    } else if (cancelled == EAI_NOTCANCELED) {
        abandoned.push_back(std::move(lookup));
    }
    return nullptr;
}

std::string canonical_name(const char* host, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = resolve_until(host, "", hints, deadline);
    if (found == nullptr) return "";
    std::string name = found->ai_canonname != nullptr ? found->ai_canonname : "";
    freeaddrinfo(found);
    return name;
}

// The address literal of the local address a connection to the server would
// have: a UDP socket's connect sends nothing and picks the same route.
std::string local_literal(const MailServer& server, Clock::time_point deadline) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    std::string peer = server.host;
    if (peer.size() > 2 && peer.front() == '[' && peer.back() == ']') {
        peer = peer.substr(1, peer.size() - 2);
    }
    // An address needs no resolver: it is read at once, whatever the time.
    addrinfo* found = nullptr;
    hints.ai_flags = AI_NUMERICHOST;
    if (getaddrinfo(peer.c_str(), server.port.c_str(), &hints, &found) != 0) {
        hints.ai_flags = 0;
        found = resolve_until(peer, server.port, hints, deadline);
    }
    if (found == nullptr) return "";
    std::string literal;
    int fd = socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        char text[INET6_ADDRSTRLEN] = "";
        if (local.ss_family == AF_INET &&
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&local)->sin_addr, text,
                      sizeof text) != nullptr) {
            literal = "[" + std::string(text) + "]";
        } else if (local.ss_family == AF_INET6 &&
                   inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr, text,
                             sizeof text) != nullptr) {
            literal = "[IPv6:" + std::string(text) + "]";
        }
    }
    if (fd >= 0) close(fd);
    freeaddrinfo(found);
    return literal;
}

}  // namespace

std::string choose_ehlo_name(const std::string& canonical, const std::string& host_name,
                             const std::string& literal) {
    if (is_qualified(canonical)) return canonical;
    if (is_qualified(host_name)) return host_name;
    return literal;
}

std::string ehlo_name(const MailServer& server, Clock::time_point deadline) {
    std::lock_guard<std::mutex> lock(guard);
    const Clock::time_point now = Clock::now();
    if (!fresh(own_name, now)) {
        char host[256] = "";
        std::string canonical;
        if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
            canonical = canonical_name(host, deadline);
        }
        own_name = Cached{choose_ehlo_name(canonical, host, ""), now, true};
    }
    if (!own_name.name.empty()) return own_name.name;
    auto it = literals.find(server.where);
    if (it != literals.end() && fresh(it->second, now)) return it->second.name;
    // Literals of lines no longer in use go, so the cache stays as small as
    // the server lines.
    for (auto old = literals.begin(); old != literals.end();) {
        old = fresh(old->second, now) ? std::next(old) : literals.erase(old);
    }
    const std::string literal = choose_ehlo_name("", "", local_literal(server, deadline));
    literals[server.where] = Cached{literal, now, true};
    return literal;
}

}  // namespace bsmtp
