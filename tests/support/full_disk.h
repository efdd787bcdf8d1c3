// A real full disk for tests: a small tmpfs mounted in a mount namespace of
// the calling process's own. Call these only in a forked child (EXPECT_EXIT):
// the child's end takes the namespace and the mount with it, whatever happens,
// and nobody else ever sees them.
#pragma once

#include <string>

// Why a full disk cannot be made here (not root), or empty.
std::string full_disk_unavailable_reason();

// Gives the process a mount namespace of its own and mounts a tmpfs of
// `size` (mount's size= option, rounded up to whole pages) over `dir`, which
// then starts empty; re-enters `dir` when it is the working directory.
// Returns what failed, or empty.
std::string mount_small_tmpfs(const std::string& dir, const std::string& size);

// Fills the disk that holds `dir` to its last page with a file named
// "filler" in it. Returns what failed, or empty.
std::string fill_disk(const std::string& dir);
