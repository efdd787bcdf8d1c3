/*
 * Creates a named network namespace for each object by running the `ip` command, runs commands
 * inside it by putting `ip netns exec NAME` in front of them, and deletes it in the destructor.
 * When root or iproute2 is missing, or setup fails, the constructor records a reason in error_ and
 * leaves ok_ false. name_ stays empty unless `ip netns add` succeeded, and that is how the
 * destructor knows whether there is anything to remove. Links, addresses and adapter queries all
 * go through wrap() and run_process; silent_listener alone enters the namespace from inside this
 * process, on a short-lived thread.
 */
#include "netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

namespace {

// Counts the namespaces made by this process. Together with the pid it makes each name unique: the
// third NetNamespace of pid 4242 is "qmtest-4242-2". It is atomic, so objects built on different
// threads still get different numbers.
std::atomic<int> namespace_serial{0};

}  // namespace

// QUORVALE_TOOLS_DIR comes from the build; for example, tool_path("list_adapters") is that
// directory followed by "/list_adapters".
std::string tool_path(const std::string& tool) {
    return std::string(QUORVALE_TOOLS_DIR) + "/" + tool;
}

// An empty result means namespaces can be made: the process is root and `ip -V` exits 0 within ten
// seconds.
std::string NetNamespace::unavailable_reason() {
    if (!running_as_root()) return "network namespaces need root";
    ProcessResult r = run_process({"ip", "-V"}, {}, std::chrono::seconds(10));
    if (!r.exited || r.exit_status != 0) return "iproute2's ip is not available";
    return "";
}

NetNamespace::NetNamespace() {
    error_ = unavailable_reason();
    if (!error_.empty()) return;
    name_ = "qmtest-" + std::to_string(getpid()) + "-" + std::to_string(namespace_serial++);
    ProcessResult r = run_process({"ip", "netns", "add", name_}, {}, std::chrono::seconds(10));
    if (!r.exited || r.exit_status != 0) {
        error_ = "ip netns add failed: " + r.err;
        // Cleared so that the destructor does not try to kill or delete a namespace that was never
        // made.
        name_.clear();
        return;
    }
    // A fresh namespace starts with its loopback down; ok_ becomes true only when this step
    // succeeds.
    ok_ = run({"ip", "link", "set", "lo", "up"});
    if (!ok_) error_ = "cannot bring up lo in " + name_;
}

NetNamespace::~NetNamespace() {
    if (name_.empty()) return;
    // Processes still inside would keep the namespace's devices alive.
    ProcessResult pids = run_process({"ip", "netns", "pids", name_}, {}, std::chrono::seconds(5));
    // `ip netns pids` prints pids separated by whitespace; each one is killed with SIGKILL before
    // the namespace is deleted.
    std::istringstream in(pids.out);
    for (std::string pid; in >> pid;) run_process({"kill", "-9", pid}, {}, std::chrono::seconds(5));
    run_process({"ip", "netns", "del", name_}, {}, std::chrono::seconds(10));
    std::error_code ignored;
    // Removes the directory set_hosts may have made; the error is ignored because the directory
    // does not exist when set_hosts was never called.
    std::filesystem::remove_all("/etc/netns/" + name_, ignored);
}

bool NetNamespace::set_hosts(const std::string& content) {
    std::error_code error;
    // create_directories also succeeds when the directory already exists, so a second set_hosts
    // call simply rewrites the file.
    std::filesystem::create_directories("/etc/netns/" + name_, error);
    return !error && write_file("/etc/netns/" + name_ + "/hosts", content);
}

std::vector<std::string> NetNamespace::wrap(const std::vector<std::string>& argv) const {
    // Each element stays a separate argument of `ip netns exec`, so no shell reparses the caller's
    // words.
    std::vector<std::string> full = {"ip", "netns", "exec", name_};
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
}

bool NetNamespace::run(const std::vector<std::string>& argv) {
    ProcessResult r = run_process(wrap(argv), {}, std::chrono::seconds(20));
    return r.exited && r.exit_status == 0;
}

bool NetNamespace::add_veth(const std::string& a, const std::string& b, bool ipv6) {
    if (!run({"ip", "link", "add", a, "type", "veth", "peer", "name", b})) return false;
    // Brought up with IPv6, each end's kernel would announce itself with
    // neighbour discovery, which the watcher sees: a test's segment carries
    // only the frames the test sends, unless it asks for IPv6.
    const std::string off = "echo 1 > \"/proc/sys/net/ipv6/conf/$0/disable_ipv6\"";
    // The interface name is passed as the shell's $0 after the script, so it is never spliced into
    // the script text. When `ipv6` is true this step is skipped for both ends.
    if (!ipv6 && (!run({"sh", "-c", off, a}) || !run({"sh", "-c", off, b}))) return false;
    if (!run({"ip", "link", "set", a, "up"}) || !run({"ip", "link", "set", b, "up"})) return false;
    // The kernel reports a link running a moment after it is set up, and
    // libpcap orders its list by that: wait until both ends are, so that the
    // list a test reads is the one the watcher will show.
    return wait_until_up(a) && wait_until_up(b);
}

bool NetNamespace::wait_until_up(const std::string& ifname) {
    // Succeeds only when operstate reads exactly "up". Unlike in add_veth, the name is pasted into
    // the script here.
    const std::string check = "test \"$(cat /sys/class/net/" + ifname + "/operstate)\" = up";
    // 200 tries with 50 ms sleeps, plus the time each check takes to run, so the wait lasts at
    // least ten seconds before giving up.
    for (int tries = 0; tries < 200; tries++) {
        ProcessResult r = run_process(wrap({"sh", "-c", check}), {}, std::chrono::seconds(10));
        if (r.exited && r.exit_status == 0) return true;
        usleep(50 * 1000);
    }
    return false;
}

bool NetNamespace::add_address(const std::string& ifname, const std::string& cidr) {
    return run({"ip", "addr", "add", cidr, "dev", ifname});
}

bool NetNamespace::delete_link(const std::string& ifname) {
    return run({"ip", "link", "del", ifname});
}

int NetNamespace::silent_listener(const std::string& address, int* port) {
    int fd = -1;
    // A socket belongs to the namespace of the thread that makes it; a thread
    // of its own enters the namespace, so the test's threads stay outside.
    std::thread maker([&] {
        // /run/netns/NAME is where `ip netns add` keeps the namespace's handle; setns needs a
        // descriptor for it.
        int ns = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        // setns changes only this thread's namespace. The thread ends right after making the
        // socket, so nothing else ever runs in the namespace.
        bool entered = setns(ns, CLONE_NEWNET) == 0;
        close(ns);
        if (!entered) return;
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing leaves sin_port 0, so bind picks a free port, and getsockname then reads that
        // port back.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        socklen_t len = sizeof a;
        if (s < 0 || inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1 ||
            bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 16) != 0 ||
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            if (s >= 0) close(s);
            return;
        }
        *port = ntohs(a.sin_port);
        // fd and *port are written only on success; on any failure fd stays -1 and *port is left
        // untouched. join() makes both writes visible before the return.
        fd = s;
    });
    maker.join();
    return fd;
}

// Each output line is "name<TAB>flag<TAB>description", and only the flag "1" keeps the
// description. For example, "veth0\t1\tsome text" gets that text, while "lo\t0\t" gets none. A
// failed run, or any line without two tabs, empties the whole list.
std::vector<Adapter> NetNamespace::adapters(std::string* error) {
    ProcessResult r = run_process(wrap({tool_path("list_adapters")}), {}, std::chrono::seconds(20));
    std::vector<Adapter> found;
    std::string problem;
    if (!r.exited || r.exit_status != 0) problem = "list_adapters failed: " + r.err;
    std::istringstream in(r.out);
    for (std::string line; problem.empty() && std::getline(in, line);) {
        size_t t1 = line.find('\t');
        // When there is no first tab, t2 stays npos as well, so one check covers both cases.
        size_t t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        if (t2 == std::string::npos) {
            problem = "list_adapters line without two tabs: " + line;
            break;
        }
        Adapter a{line.substr(0, t1), std::nullopt};
        if (line.substr(t1 + 1, t2 - t1 - 1) == "1") a.description = line.substr(t2 + 1);
        found.push_back(a);
    }
    if (!problem.empty()) found.clear();
    // On success `error` is set to the empty string.
    if (error != nullptr) *error = problem;
    return found;
}

// Reads the whole list again on each call. If the second entry matches, the result is 2; a list
// that cannot be read gives 0.
int NetNamespace::adapter_number(const std::string& ifname) {
    std::vector<Adapter> list = adapters();
    for (size_t i = 0; i < list.size(); i++) {
        if (list[i].name == ifname) return static_cast<int>(i) + 1;
    }
    return 0;
}

std::string NetNamespace::open_result(const std::string& ifname) {
    ProcessResult r = run_process(wrap({tool_path("list_adapters"), "--open", ifname}), {},
                                  std::chrono::seconds(20));
    // On success the tool's stdout is passed on unchanged.
    return r.exited && r.exit_status == 0 ? r.out : "list_adapters failed: " + r.err;
}
