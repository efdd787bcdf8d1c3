// A scripted SMTP server for hostile or unusual behaviour (scripted_smtp.py):
// no STARTTLS, a refused STARTTLS, TLS with a chosen certificate, a refusal
// or a stall at a chosen step. It logs
// every line both ways; started on a free loopback port, stopped by the
// destructor.
#pragma once

#include <chrono>
#include <memory>
#include <string>

class BackgroundProcess;
class TempDir;

struct ScriptedSmtpOptions {
    std::string starttls = "none";  // "none", "refuse" or "offer"
    std::string tls_cert;           // PEM files for STARTTLS or implicit TLS
    std::string tls_key;
    bool implicit_tls = false;         // TLS from the first byte, as smtps:// expects
    bool ehlo_needs_dot = false;       // refuse single-label EHLO names, as strict servers do
    bool refuse_login = false;         // answer every AUTH with 535
    bool require_login = false;        // answer MAIL before a login with 530
    double idle_close_seconds = 0;     // say 421 and close after this long without a line
    int drop_after_data = 0;           // close, unanswered, after the end of this mail (from 1)
    std::string data_reply;            // the reply to the end of every mail, instead of 250
    double quit_delay_seconds = 0;     // wait this long before answering QUIT
    std::string stall_at;              // "MAIL" or ".": stop answering there...
    int stall_from = 1;                // ...from this mail on (from 1)
    bool greeting_unfinished = false;  // "220-" and then silence
};

class ScriptedSmtp {
  public:
    ScriptedSmtp();
    ScriptedSmtp(const ScriptedSmtp&) = delete;
    ScriptedSmtp& operator=(const ScriptedSmtp&) = delete;
    ~ScriptedSmtp();

    bool start(const ScriptedSmtpOptions& options);
    int port() const { return port_; }
    const std::string& error() const { return error_; }

    // Everything logged so far: "C: ", "S: " and "== " lines.
    std::string log() const;
    // Waits until `count` connections have ended; false on time-out.
    bool wait_for_closed(int count, std::chrono::milliseconds timeout) const;
    // Waits until the log holds `text` `count` times; false on time-out.
    bool wait_for_log(const std::string& text, int count, std::chrono::milliseconds timeout) const;

  private:
    int port_ = 0;
    std::string error_;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<BackgroundProcess> process_;
};
