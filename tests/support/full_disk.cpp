/*
 * Builds a genuinely full disk: mount_small_tmpfs gives the process a private mount namespace with
 * a small tmpfs over a directory, then fill_disk writes zero blocks into it until the filesystem
 * refuses.
 */
#include "full_disk.h"

#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "process.h"

std::string full_disk_unavailable_reason() {
    return running_as_root() ? "" : "mounting a tmpfs needs root";
}

std::string mount_small_tmpfs(const std::string& dir, const std::string& size) {
    char cwd[PATH_MAX];
    // Checked before mounting, because a working directory equal to `dir` keeps pointing at the
    // covered directory under the tmpfs until it is entered again.
    const bool inside = getcwd(cwd, sizeof cwd) != nullptr && dir == cwd;
    if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + strerror(errno);
    // Mounts made from here on stay in this namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("making mounts private: ") + strerror(errno);
    }
    const std::string options = "size=" + size + ",mode=0755";
    if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        return std::string("mounting a tmpfs: ") + strerror(errno);
    }
    if (inside && chdir(dir.c_str()) != 0) return std::string("chdir: ") + strerror(errno);
    return "";
}

std::string fill_disk(const std::string& dir) {
    const std::string path = dir + "/filler";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return "creating " + path + ": " + strerror(errno);
    static const char block[4096] = {};
    for (;;) {
        ssize_t n = write(fd, block, sizeof block);
        // Short writes just continue; only a zero or failed write ends the loop, and running out
        // of space with ENOSPC is the expected outcome, reported as success.
        if (n > 0) continue;
        int error = n < 0 ? errno : 0;
        close(fd);
        if (error == ENOSPC) return "";
        return "filling " + path + ": " + (n < 0 ? strerror(error) : "wrote nothing");
    }
}
