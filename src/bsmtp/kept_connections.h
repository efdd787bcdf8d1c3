// SMTP connections kept open between mails. A burst of alerts to one server
// goes over one connection: no new TCP and TLS handshake, no EHLO and login
// for every mail, and no burst of connections that trips a server's limit.
// A kept connection is closed politely (QUIT) once no mail has followed for
// kIdleCloseSeconds, when a mail goes to another server line, and at exit.
#pragma once

#include <curl/curl.h>

#include <string>

namespace bsmtp {

// Short enough that no server logs an idle time-out (Postfix under stress
// waits 10 s, otherwise 300 s), long enough to carry a burst of alerts.
constexpr long kIdleCloseSeconds = 5;

// One libcurl handle lent for one delivery. The handle keeps its connection
// (and its loaded certificate store) for the next lease of the same key,
// unless it was lent while another delivery held the key's: then it is a
// handle of its own, closed when the lease ends.
class ConnectionLease {
  public:
    // `key`: the server line as the handle is set up for it (URL, credentials).
    explicit ConnectionLease(const std::string& key);
    ConnectionLease(const ConnectionLease&) = delete;
    ConnectionLease& operator=(const ConnectionLease&) = delete;
    ~ConnectionLease();

    // Null when libcurl could not make a handle.
    CURL* handle() const { return curl_; }
    // True for a handle not used before: its options are still to be set.
    bool is_new() const { return is_new_; }
    // The connection is in doubt (a stall, a loss after the message): it is
    // closed when the lease ends, without waiting for the server, and the
    // next delivery makes a new one.
    void discard() { discard_ = true; }

  private:
    std::string key_;
    CURL* curl_ = nullptr;
    bool kept_ = false;
    bool is_new_ = true;
    bool discard_ = false;
};

// Closes every kept connection now (QUIT), waiting for servers about
// kQuitReplySeconds at the most. Called at exit.
void close_kept_connections();

// A QUIT that is not answered soon must not hold up the exit.
constexpr long kQuitReplySeconds = 2;

}  // namespace bsmtp
