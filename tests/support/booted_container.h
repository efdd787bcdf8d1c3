// A real systemd, booted with systemd-nspawn in a container over a
// throwaway overlay of this machine's root (its changes vanish with it),
// inside a network namespace of the test's own: the way to test the service
// unit, the journal and the package's maintainer scripts as systemd runs
// them, without touching this machine. systemd sees no udev there (/sys is
// read-only), as in LXC or nspawn guests.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "netns.h"
#include "process.h"

class BootedContainer {
  public:
    BootedContainer() = default;
    BootedContainer(const BootedContainer&) = delete;
    BootedContainer& operator=(const BootedContainer&) = delete;
    // Powers the container off (killed if it will not go) and takes the
    // overlay away.
    ~BootedContainer();

    // Why a container cannot be booted here (not root, no systemd-nspawn),
    // or empty.
    static std::string unavailable_reason();

    // Boots it in `ns` and waits (bounded) until systemd has finished
    // starting up. False with error() set otherwise.
    bool boot(const NetNamespace& ns);
    const std::string& error() const { return error_; }

    // Runs `argv` inside the container (all its namespaces) to its end.
    ProcessResult run(const std::vector<std::string>& argv,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Runs a shell command line inside; true when it exits 0.
    bool sh(const std::string& command, std::string* out = nullptr);

    // The container's root as seen from here, to put files in.
    std::string root() const { return dir_.file("root"); }

    // What the container's console showed, for a failure message.
    std::string console();

  private:
    TempDir dir_;
    std::unique_ptr<BackgroundProcess> nspawn_;
    int leader_ = -1;
    bool mounted_ = false;
    std::string error_;
};
