// A throwaway network namespace for capture tests, deleted by the destructor
// with everything in it. Needs root and iproute2.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "process.h"

struct Adapter {
    std::string name;
    std::optional<std::string> description;  // none: the library has no description
};

class NetNamespace {
  public:
    NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;
    ~NetNamespace();

    // Why namespaces cannot be made here (not root, no `ip`), or empty.
    static std::string unavailable_reason();

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }

    // Runs a command inside the namespace to its end; false unless it exits 0.
    bool run(const std::vector<std::string>& argv);
    // The argv that runs `argv` inside the namespace.
    std::vector<std::string> wrap(const std::vector<std::string>& argv) const;

    // Adds a veth pair inside the namespace, both ends up (and reported
    // running) and without addresses: with IPv6 off unless `ipv6`, so that
    // neither end's kernel sends frames of its own. The names must be at most
    // 15 characters.
    bool add_veth(const std::string& a, const std::string& b, bool ipv6 = false);
    // Waits (bounded) until the kernel reports `ifname` running.
    bool wait_until_up(const std::string& ifname);
    // Gives `ifname` an IPv4 address "a.b.c.d/len" (for tests that need IP).
    bool add_address(const std::string& ifname, const std::string& cidr);
    bool delete_link(const std::string& ifname);
    // Gives the namespace a hosts file of its own (/etc/netns/NAME/hosts,
    // which `ip netns exec` mounts over /etc/hosts): names that resolve
    // through the system's resolver, as a mail server's name does. Removed
    // with the namespace.
    bool set_hosts(const std::string& content);
    // A TCP socket listening on `address` (IPv4) inside the namespace at a
    // free port, which the caller closes. Nothing ever accepts on it: the
    // kernel completes each connection and the client hears nothing, as from
    // a mail server that never greets. -1 when it cannot be made.
    int silent_listener(const std::string& address, int* port);

    // The capture library's adapter list inside the namespace, in the order
    // the watcher numbers it; empty with `error` set when it cannot be read.
    std::vector<Adapter> adapters(std::string* error = nullptr);
    // The 1-based position of `ifname` in that list; 0 when it is not listed.
    int adapter_number(const std::string& ifname);
    // What opening `ifname` with the watcher's capture parameters gives:
    // "datalink N\n", or "open failed\n".
    std::string open_result(const std::string& ifname);

  private:
    std::string name_;
    std::string error_;
    bool ok_ = false;
};

// Path of a test tool built in tests/tools.
std::string tool_path(const std::string& tool);
