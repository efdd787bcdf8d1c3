// Shared set-up of the registry tests: fresh process-wide state and a fresh
// working folder for every test (WatcherTest), frames handed to
// packet_handler the way the capture loop hands them, and the console output
// of a call captured.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "child_checks.h"
#include "frames.h"
#include "in_process.h"
#include "quorvale_mon.h"
#include "registry/registry.h"
#include "texts/console_texts.h"
#include "watcher_state.h"

// Hands the first `caplen` bytes of `frame` to packet_handler. The bytes end
// right at an inaccessible page, so reading past the captured length faults.
inline void deliver(const std::vector<u_char>& frame, size_t caplen) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* area =
        mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    u_char* base = static_cast<u_char*>(area);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    u_char* bytes = base + page - caplen;
    memcpy(bytes, frame.data(), caplen);
    pcap_pkthdr header{};
    header.caplen = static_cast<bpf_u_int32>(caplen);
    header.len = static_cast<bpf_u_int32>(frame.size());
    packet_handler(nullptr, &header, bytes);
    munmap(area, 2 * page);
}

inline void deliver(const std::vector<u_char>& frame) {
    deliver(frame, frame.size());
}

// The count line of the list loader, as the program prints it.
inline std::string count_line(int count) {
    char text[128];
    snprintf(text, sizeof text, TEXT_LIST_COUNT, count);
    return text;
}

class RegistryTest : public WatcherTest {
  protected:
    std::string list_path() const { return path_of(STATION_LIST_FILE); }

    template <typename F>
    Captured capture(F&& call) {
        return capture_output(std::forward<F>(call));
    }

    // Empties the table as a fresh start does, then loads the list file.
    Captured reload() {
        registry_reset();
        return capture([] { return load_station_list(); });
    }
};
