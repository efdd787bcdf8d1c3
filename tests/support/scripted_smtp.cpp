/*
 * Runs scripted_smtp.py under python3 in isolated mode as a background process, turning each set
 * option into its command-line flag, and takes the listening port from the first line the script
 * prints. The script's log goes into a temporary folder the object owns: log() rereads the whole
 * file on each call, and the wait methods poll it. The destructor stops the process before it
 * drops the folder.
 */
#include "scripted_smtp.h"

#include <signal.h>

#include <sstream>
#include <thread>
#include <vector>

#include "process.h"

ScriptedSmtp::ScriptedSmtp() = default;

ScriptedSmtp::~ScriptedSmtp() {
    // Asks for a clean exit with SIGTERM and allows 5 seconds; the process is released before the
    // folder, so the writer goes first.
    if (process_) process_->stop(SIGTERM, std::chrono::seconds(5));
    process_.reset();
    dir_.reset();
}

bool ScriptedSmtp::start(const ScriptedSmtpOptions& options) {
    dir_ = std::make_unique<TempDir>();
    if (dir_->path().empty()) {
        error_ = "cannot make a folder for the log";
        return false;
    }
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        "-I",
        std::string(QUORVALE_TEST_SOURCE_DIR) + "/support/scripted_smtp.py",
        "--host",
        "127.0.0.1",
        "--log",
        dir_->file("smtp.log"),
        "--starttls",
        options.starttls};
    if (!options.tls_cert.empty()) {
        argv.insert(argv.end(), {"--tls-cert", options.tls_cert, "--tls-key", options.tls_key});
    }
    if (options.implicit_tls) argv.push_back("--implicit-tls");
    if (options.ehlo_needs_dot) argv.push_back("--ehlo-needs-dot");
    if (options.refuse_login) argv.push_back("--refuse-login");
    if (options.require_login) argv.push_back("--require-login");
    if (options.idle_close_seconds > 0) {
        argv.insert(argv.end(), {"--idle-close", std::to_string(options.idle_close_seconds)});
    }
    if (options.drop_after_data > 0) {
        argv.insert(argv.end(), {"--drop-after-data", std::to_string(options.drop_after_data)});
    }
    if (!options.data_reply.empty()) argv.insert(argv.end(), {"--data-reply", options.data_reply});
    if (options.quit_delay_seconds > 0) {
        argv.insert(argv.end(), {"--quit-delay", std::to_string(options.quit_delay_seconds)});
    }
    if (!options.stall_at.empty()) {
        argv.insert(argv.end(), {"--stall-at", options.stall_at, "--stall-from",
                                 std::to_string(options.stall_from)});
    }
    if (options.greeting_unfinished) argv.push_back("--greeting-unfinished");
    process_ = std::make_unique<BackgroundProcess>();
    // Start counts only once a whole line reaches stdout within 20 seconds; otherwise the process
    // is killed and its stderr goes into error().
    if (!process_->start(argv) || !process_->wait_for_stdout("\n", std::chrono::seconds(20))) {
        ProcessResult r = process_->stop(SIGKILL);
        error_ = "scripted SMTP server did not start: " + r.err;
        process_.reset();
        return false;
    }
    std::istringstream in(process_->out());
    std::string word;
    // The first line must read "port N" with N above zero, for example "port 40123"; on this
    // failure the process keeps running until the destructor.
    if (!(in >> word >> port_) || word != "port" || port_ <= 0) {
        error_ = "scripted SMTP server said: " + process_->out();
        return false;
    }
    return true;
}

std::string ScriptedSmtp::log() const {
    // Before start() there is no folder and the log is empty.
    return dir_ ? read_file(dir_->file("smtp.log")) : "";
}

bool ScriptedSmtp::wait_for_closed(int count, std::chrono::milliseconds timeout) const {
    return wait_for_log("== closed\n", count, timeout);
}

bool ScriptedSmtp::wait_for_log(const std::string& text, int count,
                                std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string all = log();
        int seen = 0;
        // Each match moves on by one character, so overlapping matches count: "aa" in "aaa" counts
        // twice.
        for (size_t pos = 0; (pos = all.find(text, pos)) != std::string::npos; pos++) seen++;
        // The count is checked before the deadline, so a count reached in the last read still
        // returns true.
        if (seen >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
