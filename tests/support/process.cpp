/*
 * Runs child processes through fork and execvp with three pipes, collecting their stdout and
 * stderr into a ProcessResult. child_environment and ChildCommand build the argument and
 * environment vectors before fork. After start forks, pump polls the nonblocking read ends and
 * appends what it reads to result_, while reap records how the child ended. stop kills and reaps
 * the child, then calls wait with a zero timeout, which drains and closes every pipe. run_process
 * is just start followed by wait.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

void set_nonblocking(int fd) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Takes the descriptor by reference and sets it to -1, so closing it a second time, for example
// from the destructor, does nothing.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

std::vector<std::string> child_environment(const ProcessOptions& options) {
    std::vector<std::string> env_strings;
    bool locale_chosen = false;
    for (const auto& u : options.unset_env) locale_chosen = locale_chosen || u == "LC_ALL";
    for (const auto& add : options.env)
        locale_chosen = locale_chosen || add.rfind("LC_ALL=", 0) == 0;
    for (char** e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // An inherited LC_ALL is dropped whenever TEST_LOCALE is added below, so only one LC_ALL
        // remains.
        bool drop = !locale_chosen && name == "LC_ALL";
        for (const auto& u : options.unset_env) drop = drop || u == name;
        for (const auto& add : options.env) drop = drop || add.substr(0, add.find('=')) == name;
        if (!drop) env_strings.push_back(entry);
    }
    // The console's texts follow the locale: the test runner's must not
    // decide what a test reads.
    if (!locale_chosen) env_strings.push_back("LC_ALL=" + std::string(TEST_LOCALE));
    for (const auto& add : options.env) env_strings.push_back(add);
    return env_strings;
}

BackgroundProcess::~BackgroundProcess() {
    // The descriptors stop already closed are -1 by now, so the close_fd calls that follow do
    // nothing for them.
    if (pid_ > 0 && !reaped_) stop(SIGKILL, std::chrono::seconds(5));
    close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
}

ChildCommand::ChildCommand(const std::vector<std::string>& argv, const ProcessOptions& options)
    : args(argv), env_strings(child_environment(options)) {
    // argp and envp point into the strings of args and env_strings. Copying is deleted and the
    // strings are not changed afterwards, so the pointers stay valid for the object's lifetime.
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
}

void ChildCommand::exec(const ProcessOptions& options) const {
    // write_stdin sets SIGPIPE to SIG_IGN in the parent, and an ignored signal stays ignored
    // across exec; this restores the default for the program.
    signal(SIGPIPE, SIG_DFL);
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    // execvp looks up PATH in environ, so the child's own environment also decides where the
    // program is found.
    environ = const_cast<char**>(envp.data());
    execvp(argp[0], argp.data());
    _exit(127);
}

bool BackgroundProcess::start(const std::vector<std::string>& argv, const ProcessOptions& options) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    // O_CLOEXEC keeps these pipe ends out of other children. The dup2 copies onto 0, 1 and 2 do
    // not have the flag, so they survive exec.
    if (pipe2(in_pipe, O_CLOEXEC) != 0) return false;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
    if (pipe2(err_pipe, O_CLOEXEC) != 0) return false;

    // Everything the child needs is prepared before fork.
    const ChildCommand command(argv, options);

    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // Own process group, so that a stop reaches helpers it starts.
        setpgid(0, 0);
        command.exec(options);
    }
    // Closes the parent's copies of the child's ends; while out_pipe[1] stays open here, reads
    // would never see end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    pid_ = pid;
    in_fd_ = in_pipe[1];
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    // The read ends are made nonblocking so that pump's read loop ends on EAGAIN instead of
    // blocking; in_fd_ stays blocking.
    set_nonblocking(out_fd_);
    set_nonblocking(err_fd_);
    result_ = ProcessResult{};
    result_.started = true;
    reaped_ = false;
    // stdin_text is written in full before start returns; with the default close_stdin the child
    // then reads end of file.
    if (!options.stdin_text.empty()) write_stdin(options.stdin_text);
    if (options.close_stdin) close_stdin();
    return true;
}

bool BackgroundProcess::write_stdin(const std::string& text) {
    if (in_fd_ < 0) return false;
    // A child that never reads must not hang the test: our side stays
    // blocking, and test inputs are far below the pipe's capacity.
    signal(SIGPIPE, SIG_IGN);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(in_fd_, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

void BackgroundProcess::close_stdin() {
    close_fd(in_fd_);
}

// Returns false only when both output pipes are already closed. A poll timeout or error returns
// true without reading anything. Each ready stream is read until EAGAIN or end of file, and end of
// file closes that stream.
bool BackgroundProcess::pump(std::chrono::milliseconds timeout) {
    struct pollfd fds[2];
    int n = 0;
    if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
    if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
    if (n == 0) return false;
    int ready = poll(fds, static_cast<nfds_t>(n), static_cast<int>(timeout.count()));
    if (ready <= 0) return true;
    for (int i = 0; i < n; i++) {
        if (fds[i].revents == 0) continue;
        // fd is a reference to the member itself, so close_fd below also marks the member closed
        // for later rounds.
        int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
        std::string& sink = fds[i].fd == out_fd_ ? result_.out : result_.err;
        char buf[65536];
        for (;;) {
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0) {
                sink.append(buf, static_cast<size_t>(got));
                continue;
            }
            if (got == 0) close_fd(fd);
            break;
        }
    }
    return true;
}

bool BackgroundProcess::wait_for(const std::string& text, bool on_stderr,
                                 std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        const std::string& s = on_stderr ? result_.err : result_.out;
        // The text is checked before each pump, so output collected earlier matches at once. Each
        // pump waits at most 100 ms, so the deadline is checked often.
        if (s.find(text) != std::string::npos) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (!pump(std::min(left, std::chrono::milliseconds(100)))) return false;
    }
}

bool BackgroundProcess::wait_for_stdout(const std::string& text,
                                        std::chrono::milliseconds timeout) {
    return wait_for(text, false, timeout);
}

bool BackgroundProcess::wait_for_stderr(const std::string& text,
                                        std::chrono::milliseconds timeout) {
    return wait_for(text, true, timeout);
}

// Without `block`, waitpid returns 0 while the child runs, and reaped_ stays false. Only a reaped
// child gets its exit status or terminating signal recorded.
void BackgroundProcess::reap(bool block) {
    if (pid_ <= 0 || reaped_) return;
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != pid_) return;
    reaped_ = true;
    if (WIFEXITED(status)) {
        result_.exited = true;
        result_.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result_.signal = WTERMSIG(status);
    }
}

bool BackgroundProcess::running() {
    reap(false);
    return pid_ > 0 && !reaped_;
}

std::string BackgroundProcess::describe() {
    // Whatever is already in the pipes belongs to the picture.
    pump(std::chrono::milliseconds(0));
    if (running()) {
        return "still running\nstdout:\n" + result_.out + "\nstderr:\n" + result_.err;
    }
    // The :: prefix reaches the free describe(), which the member of the same name hides.
    return ::describe(result_);
}

std::string describe(const ProcessResult& r) {
    std::string how;
    if (!r.started) {
        how = "never started";
    } else if (r.exited) {
        how = "exited with status " + std::to_string(r.exit_status);
    } else if (r.signal != 0) {
        how = "ended by signal " + std::to_string(r.signal) + " (" + strsignal(r.signal) + ")";
    } else {
        how = "still running";
    }
    if (r.timed_out) how += " after the time limit";
    return how + "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

// Pumping while the child runs keeps a child that writes a lot from blocking on a full pipe. On
// timeout, timed_out is set and stop(SIGKILL) finishes the work.
ProcessResult BackgroundProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (running() && Clock::now() < deadline) pump(std::chrono::milliseconds(20));
    if (running()) {
        result_.timed_out = true;
        return stop(SIGKILL, std::chrono::seconds(5));
    }
    // Collect what is left in the pipes; grandchildren holding them are bounded too.
    auto drain_deadline = Clock::now() + std::chrono::seconds(2);
    // Bounded to two seconds, because a grandchild can keep a pipe open after the child has ended.
    while ((out_fd_ >= 0 || err_fd_ >= 0) && Clock::now() < drain_deadline) {
        pump(std::chrono::milliseconds(50));
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(in_fd_);
    return result_;
}

// `sig` goes first to the child alone. After `timeout`, SIGKILL goes to the whole group and then
// to the child, followed by a blocking reap. The child is then reaped, so wait(0) skips its loop
// and only drains and closes the pipes.
ProcessResult BackgroundProcess::stop(int sig, std::chrono::milliseconds timeout) {
    if (running()) {
        kill(pid_, sig);
        auto deadline = Clock::now() + timeout;
        while (running() && Clock::now() < deadline) pump(std::chrono::milliseconds(20));
        if (running()) {
            kill(-pid_, SIGKILL);
            kill(pid_, SIGKILL);
            reap(true);
        }
    }
    bool timed_out = result_.timed_out;
    ProcessResult r = wait(std::chrono::milliseconds(0));
    r.timed_out = timed_out;
    return r;
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options,
                          std::chrono::milliseconds timeout) {
    BackgroundProcess p;
    // A failed start returns a default result with `started` false, which describe() reports as
    // "never started".
    if (!p.start(argv, options)) return ProcessResult{};
    return p.wait(timeout);
}

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvale-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700; on failure
    // path_ stays empty.
    char* made = mkdtemp(pattern.data());
    if (made != nullptr) path_ = made;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened gives an empty string, with no error reported.
    s << in.rdbuf();
    return s.str();
}

bool write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return static_cast<bool>(out);
}

bool file_exists(const std::string& path) {
    struct stat st;
    // stat follows symbolic links, so a dangling link counts as missing.
    return stat(path.c_str(), &st) == 0;
}

bool running_as_root() {
    // Checks the effective uid, not the real one.
    return geteuid() == 0;
}
