/*
 * Runs a child on a pseudo-terminal made by forkpty and keeps the terminal's master side in
 * master_. type writes to master_, pump reads from it into result_.out, and wait_for and wait call
 * pump. wait reaps the child and then drains whatever the terminal still holds. The child is
 * started through ChildCommand's exec, so its working directory and environment follow the options
 * as for BackgroundProcess.
 */
#include "pseudo_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

PtyProcess::~PtyProcess() {
    // Sends SIGKILL and then blocks until the child is reaped, so no zombie is left behind.
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
}

bool PtyProcess::start(const std::vector<std::string>& argv, const ProcessOptions& options) {
    const ChildCommand command(argv, options);

    // In the child, forkpty makes the terminal's other side the controlling terminal and standard
    // input, output and error.
    pid_t pid = forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid < 0) return false;
    if (pid == 0) {
        command.exec(options);
    }
    // Set in the parent only. Close-on-exec keeps master_ out of children started later.
    // Nonblocking makes pump's read return at once and makes type see EAGAIN when the terminal's
    // buffer is full.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    pid_ = pid;
    result_ = ProcessResult{};
    result_.started = true;
    return true;
}

bool PtyProcess::type(const std::string& text) {
    size_t done = 0;
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // Retries on EAGAIN without sleeping until everything is written or five seconds pass; text
    // still unwritten then gives false.
    while (done < text.size() && Clock::now() < deadline) {
        ssize_t n = write(master_, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
    }
    return done == text.size();
}

bool PtyProcess::pump(std::chrono::milliseconds timeout) {
    struct pollfd p = {master_, POLLIN, 0};
    // A poll timeout or error counts as the terminal still being open.
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
    char buffer[4096];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n > 0) {
        result_.out.append(buffer, static_cast<size_t>(n));
        return true;
    }
    // EIO: every holder of the terminal's other side has closed it.
    return n < 0 && (errno == EAGAIN || errno == EINTR);
}

bool PtyProcess::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (result_.out.find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        if (!pump(std::min(left, std::chrono::milliseconds(100)))) {
            // Once the terminal is closed, the last read may have completed the text, so it is
            // checked one final time.
            return result_.out.find(text) != std::string::npos;
        }
    }
    return true;
}

ProcessResult PtyProcess::wait(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    int status = 0;
    while (!reaped_) {
        // Reading before each waitpid keeps a child that writes a lot from blocking on a full
        // terminal buffer.
        pump(std::chrono::milliseconds(20));
        pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            reaped_ = true;
        } else if (Clock::now() >= deadline) {
            // After the deadline the child is killed and reaped with a blocking wait, and the
            // result is marked timed out.
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            reaped_ = true;
            result_.timed_out = true;
        }
    }
    // The rest of the screen, until the terminal reports its other side closed.
    auto drain_deadline = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < drain_deadline && pump(std::chrono::milliseconds(50))) {
        struct pollfd p = {master_, POLLIN, 0};
        // The drain ends as soon as a read leaves nothing pending, so it rarely lasts the full two
        // seconds.
        if (poll(&p, 1, 0) == 0) break;
    }
    // `status` comes from whichever waitpid reaped the child, either the normal one or the one
    // after the kill.
    result_.exited = WIFEXITED(status);
    result_.exit_status = result_.exited ? WEXITSTATUS(status) : -1;
    result_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result_;
}
