#include "platform/service.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

// libsystemd's sd_notify waits as long as the manager's queue is full: a
// manager that never reads (stuck, or a NOTIFY_SOCKET leaked into a child's
// environment) would freeze the capture and its exit. The datagram is sent
// here without waiting, or after at most `wait_ms` for room; a status or a
// watchdog message that finds no room is dropped, the next one follows
// within a second.
void notify(const char* message, int wait_ms) {
    const char* path = getenv("NOTIFY_SOCKET");
    if (path == nullptr || (path[0] != '/' && path[0] != '@')) return;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = strlen(path);
    if (length >= sizeof address.sun_path) return;
    memcpy(address.sun_path, path, length);
    // "@" stands for the abstract namespace's leading NUL.
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    const auto address_size =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (path[0] == '/'));

    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    // Connected, so that poll can wait for room in the manager's queue.
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), address_size) == 0) {
        const size_t size = strlen(message);
        if (send(fd, message, size, MSG_NOSIGNAL) < 0 && errno == EAGAIN && wait_ms > 0) {
            struct pollfd room = {fd, POLLOUT, 0};
            if (poll(&room, 1, wait_ms) == 1) send(fd, message, size, MSG_NOSIGNAL);
        }
    }
    close(fd);
}

// READY=1 is sent once and systemctl start waits for it: worth a moment.
constexpr int READY_WAIT_MS = 1000;

}  // namespace

void service_ready() {
    notify("READY=1", READY_WAIT_MS);
}

void service_watchdog() {
    notify("WATCHDOG=1", 0);
}

void service_status(const char* text) {
    char message[512];
    snprintf(message, sizeof message, "STATUS=%s", text);
    notify(message, 0);
}
