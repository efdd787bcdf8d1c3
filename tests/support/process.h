// Child processes for the tests: run to the end, or start in the background
// and watch their output. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

struct ProcessResult {
    bool started = false;
    bool exited = false;  // ended through exit (not a signal)
    int exit_status = -1;
    int signal = 0;
    bool timed_out = false;  // killed by us after the time limit
    std::string out;
    std::string err;
};

struct ProcessOptions {
    std::string cwd;                     // empty: the test's working directory
    std::string stdin_text;              // written to the child's standard input, then closed
    bool close_stdin = true;             // false: keep standard input open (see write_stdin)
    std::vector<std::string> env;        // "NAME=value" entries added to the environment
    std::vector<std::string> unset_env;  // names removed from the environment
};

// The locale every child runs in unless `options` set or unset LC_ALL: the
// program's Japanese texts then come as UTF-8, whatever the runner's locale.
constexpr const char* TEST_LOCALE = "C.UTF-8";

// The test's environment with `options`' changes: what a child is started
// with. LC_ALL is TEST_LOCALE unless the options say otherwise.
std::vector<std::string> child_environment(const ProcessOptions& options);

// The argument and environment vectors of a child, made before fork so that
// the child allocates nothing between fork and exec.
struct ChildCommand {
    ChildCommand(const std::vector<std::string>& argv, const ProcessOptions& options);
    ChildCommand(const ChildCommand&) = delete;
    ChildCommand& operator=(const ChildCommand&) = delete;
    std::vector<std::string> args;
    std::vector<std::string> env_strings;
    std::vector<char*> argp;  // null-terminated, for execve
    std::vector<char*> envp;  // null-terminated, for execve

    // In the forked child: default SIGPIPE, the options' working folder, then
    // the program; status 126 or 127 when that cannot be done.
    [[noreturn]] void exec(const ProcessOptions& options) const;
};

// Runs argv[0] (searched along PATH when it has no slash) to its end and
// collects both output streams. Kills it with SIGKILL after `timeout`.
ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A child that keeps running while the test works. The destructor kills it.
class BackgroundProcess {
  public:
    BackgroundProcess() = default;
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    ~BackgroundProcess();

    bool start(const std::vector<std::string>& argv, const ProcessOptions& options = {});
    pid_t pid() const { return pid_; }
    bool running();

    // Writes to the child's standard input (only when close_stdin was false).
    bool write_stdin(const std::string& text);
    void close_stdin();

    // Reads output until `text` appears on the named stream (true), the child
    // ends or the time runs out (false). Output read so far stays available.
    bool wait_for_stdout(const std::string& text, std::chrono::milliseconds timeout);
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout);
    const std::string& out() const { return result_.out; }
    const std::string& err() const { return result_.err; }
    // For a failure message: how the child stands (running, its exit status
    // or the signal that ended it) and everything it wrote on both streams.
    std::string describe();

    // Sends `sig` (when still running), then waits up to `timeout` for the end;
    // kills with SIGKILL after that. Returns everything collected.
    ProcessResult stop(int sig, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits up to `timeout` for the child to end by itself, then as stop(SIGKILL).
    ProcessResult wait(std::chrono::milliseconds timeout);

  private:
    bool pump(std::chrono::milliseconds timeout);  // one poll round; false when nothing left
    bool wait_for(const std::string& text, bool on_stderr, std::chrono::milliseconds timeout);
    void reap(bool block);

    pid_t pid_ = -1;
    int in_fd_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    bool reaped_ = false;
    ProcessResult result_;
};

// A fresh empty temporary directory, removed with its contents by the destructor.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The same for a child that has ended.
std::string describe(const ProcessResult& r);

std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
bool running_as_root();
