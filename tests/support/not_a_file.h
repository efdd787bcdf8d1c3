// What can stand where the watcher expects one of its files without being a
// regular file: a folder, a FIFO nobody writes to, a link to a device.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>

struct NotAFile {
    enum Kind { DIRECTORY, FIFO, DEVICE_LINK };
    Kind kind;
    const char* device = nullptr;  // where a DEVICE_LINK points

    std::string name() const {
        if (kind == DIRECTORY) return "directory";
        if (kind == FIFO) return "FIFO";
        return std::string("link to ") + device;
    }

    // Makes it at `path`; 0 on success, as the system call answers.
    int make(const std::string& path) const {
        if (kind == DIRECTORY) return mkdir(path.c_str(), 0755);
        if (kind == FIFO) return mkfifo(path.c_str(), 0644);
        return symlink(device, path.c_str());
    }
};
