#include "scripted_smtp.h"

#include <signal.h>

#include <sstream>
#include <thread>
#include <vector>

#include "process.h"

ScriptedSmtp::ScriptedSmtp() = default;

ScriptedSmtp::~ScriptedSmtp() {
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
    process_ = std::make_unique<BackgroundProcess>();
    if (!process_->start(argv) || !process_->wait_for_stdout("\n", std::chrono::seconds(20))) {
        ProcessResult r = process_->stop(SIGKILL);
        error_ = "scripted SMTP server did not start: " + r.err;
        process_.reset();
        return false;
    }
    std::istringstream in(process_->out());
    std::string word;
    if (!(in >> word >> port_) || word != "port" || port_ <= 0) {
        error_ = "scripted SMTP server said: " + process_->out();
        return false;
    }
    return true;
}

std::string ScriptedSmtp::log() const {
    return dir_ ? read_file(dir_->file("smtp.log")) : "";
}

bool ScriptedSmtp::wait_for_closed(int count, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string text = log();
        int closed = 0;
        for (size_t pos = 0; (pos = text.find("== closed\n", pos)) != std::string::npos; pos++)
            closed++;
        if (closed >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}
