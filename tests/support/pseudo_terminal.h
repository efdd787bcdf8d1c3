// A child on a pseudo-terminal of its own: what a person at a terminal sees,
// with the terminal's own line discipline (echo, CR LF line ends).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "process.h"

class PtyProcess {
  public:
    PtyProcess() = default;
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;
    // Kills a child still running.
    ~PtyProcess();

    // Starts argv with the terminal as its standard input, output and error
    // and as its controlling terminal. Only cwd, env and unset_env of
    // `options` apply.
    bool start(const std::vector<std::string>& argv, const ProcessOptions& options = {});

    // Types `text` at the terminal.
    bool type(const std::string& text);
    // Reads the screen until it holds `text` (true), the child ends or the
    // time runs out (false).
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout);
    // Everything the terminal has shown so far.
    const std::string& screen() const { return result_.out; }

    // Waits up to `timeout` for the end, killing the child after that; the
    // result's `out` is the whole screen, `err` stays empty.
    ProcessResult wait(std::chrono::milliseconds timeout);

  private:
    // Reads what is there within `timeout`; false once the terminal is closed.
    bool pump(std::chrono::milliseconds timeout);

    pid_t pid_ = -1;
    int master_ = -1;
    bool reaped_ = false;
    ProcessResult result_;
};
