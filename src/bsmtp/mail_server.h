// The mail-server text: "host", "host:port" or an smtp:// or smtps:// URL.
#pragma once

#include <string>

namespace bsmtp {

struct MailServer {
    std::string url;        // what libcurl is given
    std::string host;       // host name or address, for error texts
    std::string port;       // the port, a default one included
    std::string where;      // "host:port" for error texts, without credentials
    bool has_path = false;  // the URL names the EHLO name itself
    bool implicit_tls = false;
    bool credentials = false;  // a user or password in the URL: login only inside TLS
};

// Fills `server` from the operator's text; false with an error text when the
// text is not a usable mail server.
bool parse_mail_server(const std::string& text, MailServer& server, std::string& error);

}  // namespace bsmtp
