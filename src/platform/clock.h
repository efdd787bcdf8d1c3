// The monotonic clock in milliseconds, for waits and hold-downs that must not
// move with the wall clock.
#pragma once

#include <time.h>

inline long long monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
