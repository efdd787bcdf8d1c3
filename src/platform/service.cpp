#include "platform/service.h"

#include <systemd/sd-daemon.h>

#include <cstdio>

void service_ready() {
    sd_notify(0, "READY=1");
}

void service_watchdog() {
    sd_notify(0, "WATCHDOG=1");
}

void service_status(const char* text) {
    char message[512];
    snprintf(message, sizeof message, "STATUS=%s", text);
    sd_notify(0, message);
}
