/*
 * Boots a systemd container over an overlay of the host's root, runs commands inside it and takes
 * it down again. boot must succeed before run or sh are used. It makes a private mount namespace
 * once per process, mounts a tmpfs for the overlay's upper and work directories, writes a fresh
 * machine id, and starts systemd-nspawn in the given network namespace. It then takes nspawn's
 * first child as the container's leader and waits for systemd to report running or degraded. run
 * and sh enter the leader's namespaces with nsenter. The destructor powers nspawn off and lazily
 * unmounts the overlay and then the tmpfs.
 */
#include "booted_container.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The overlay's mounts live in a mount namespace of this test process's own,
// so that they go with the process whatever happens to it.
bool own_mount_namespace(std::string* error) {
    // The static flag makes the unshare happen once per process; later calls return true at once.
    static bool done = false;
    if (done) return true;
    // Marking every mount private after unsharing keeps the overlay and tmpfs mounts from
    // propagating back to the host's shared mounts.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *error = std::string("cannot make a private mount namespace: ") + strerror(errno);
        return false;
    }
    done = true;
    return true;
}

// Reads the first pid listed in the procfs children file; boot treats any value of 0 or below as
// no child yet.
int first_child_of(pid_t pid) {
    std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                           "/children");
    int child = -1;
    children >> child;
    return child;
}

}  // namespace

// Checks the needs in order and returns the first one that is unmet, else whatever
// NetNamespace::unavailable_reason returns.
std::string BootedContainer::unavailable_reason() {
    if (geteuid() != 0) return "booting a container needs root";
    if (access("/usr/bin/systemd-nspawn", X_OK) != 0)
        return "no systemd-nspawn (Debian's systemd-container)";
    if (access("/lib/systemd/systemd", X_OK) != 0) return "no systemd to boot";
    return NetNamespace::unavailable_reason();
}

bool BootedContainer::boot(const NetNamespace& ns) {
    if (!own_mount_namespace(&error_)) return false;
    const std::string layers = dir_.file("layers");
    mkdir(layers.c_str(), 0700);
    mkdir(root().c_str(), 0755);
    // The overlay needs its upper and work directories on one filesystem, and this tmpfs holds
    // both.
    if (mount("tmpfs", layers.c_str(), "tmpfs", 0, "mode=0700") != 0) {
        error_ = std::string("cannot mount a tmpfs: ") + strerror(errno);
        return false;
    }
    mkdir((layers + "/upper").c_str(), 0755);
    mkdir((layers + "/work").c_str(), 0755);
    const std::string options =
        "lowerdir=/,upperdir=" + layers + "/upper,workdir=" + layers + "/work";
    if (mount("overlay", root().c_str(), "overlay", 0, options.c_str()) != 0) {
        error_ = std::string("cannot mount the overlay of the root: ") + strerror(errno);
        // mounted_ is still false here, so the destructor would not unmount the tmpfs; it is
        // unmounted now instead.
        umount(layers.c_str());
        return false;
    }
    mounted_ = true;
    // A machine id of its own: the same as the host's, nspawn would refuse.
    ProcessResult id = run_process({"systemd-id128", "new"}, {}, 10s);
    if (!id.exited || id.exit_status != 0 || !write_file(root() + "/etc/machine-id", id.out)) {
        error_ = "cannot give the container a machine id: " + id.err;
        return false;
    }
    // Nothing of the host's services but what the test starts.
    nspawn_ = std::make_unique<BackgroundProcess>();
    // Takes the namespace name after its first '-' and prefixes 'q': "ns-ab12" gives "qab12". With
    // no '-', find returns npos, npos + 1 wraps to 0, and the whole name is used.
    const std::string machine = "q" + ns.name().substr(ns.name().find('-') + 1);
    if (!nspawn_->start({"systemd-nspawn", "--quiet", "--register=no", "--keep-unit",
                         "--link-journal=no", "--console=passive", "-D", root(),
                         "--network-namespace-path=/run/netns/" + ns.name(), "-M",
                         machine.substr(0, 60), "--boot"})) {
        error_ = "cannot start systemd-nspawn";
        return false;
    }
    // Polls every 50 ms for up to 20 s until nspawn has forked the container's leader.
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         leader_ <= 0 && std::chrono::steady_clock::now() < deadline;) {
        leader_ = first_child_of(nspawn_->pid());
        if (leader_ <= 0) std::this_thread::sleep_for(50ms);
    }
    if (leader_ <= 0) {
        error_ = "the container never started:\n" + console();
        return false;
    }
    // "degraded" is a boot with a failed unit of the host's, not ours.
    for (auto deadline = std::chrono::steady_clock::now() + 120s;
         std::chrono::steady_clock::now() < deadline;) {
        // Each check has its own 20 s limit inside the overall 120 s wait, with 250 ms between
        // checks.
        ProcessResult r = run({"systemctl", "is-system-running"}, 20s);
        if (r.out == "running\n" || r.out == "degraded\n") return true;
        std::this_thread::sleep_for(250ms);
    }
    error_ = "systemd did not finish starting up:\n" + console();
    return false;
}

ProcessResult BootedContainer::run(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds timeout) {
    // -a enters every namespace of the leader, so the command runs inside the container.
    std::vector<std::string> inside = {"nsenter", "-t", std::to_string(leader_), "-a"};
    inside.insert(inside.end(), argv.begin(), argv.end());
    return run_process(inside, {}, timeout);
}

bool BootedContainer::sh(const std::string& command, std::string* out) {
    ProcessResult r = run({"sh", "-c", command});
    // Output is stdout followed by stderr; true only when the command exited with status 0.
    if (out != nullptr) *out = r.out + r.err;
    return r.exited && r.exit_status == 0;
}

std::string BootedContainer::console() {
    return nspawn_ ? nspawn_->describe() : "";
}

BootedContainer::~BootedContainer() {
    if (nspawn_ && nspawn_->running()) {
        // SIGTERM asks nspawn to power the container off.
        nspawn_->stop(SIGTERM, 30s);
    }
    nspawn_.reset();
    if (mounted_) {
        // Detached unmounts, overlay first, since the overlay sits on the tmpfs layers.
        umount2(root().c_str(), MNT_DETACH);
        umount2(dir_.file("layers").c_str(), MNT_DETACH);
    }
}
