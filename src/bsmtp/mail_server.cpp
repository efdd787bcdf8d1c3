#include "mail_server.h"

#include <curl/curl.h>

#include <memory>

#include "error_text.h"
#include "text_codec.h"

namespace bsmtp {

namespace {

// Lets the parsed URL handle be freed by curl_url_cleanup on every return path of
// parse_mail_server.
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Returns the part as a std::string, or an empty one when libcurl has no such part or fails; the
// text libcurl allocated is freed here.
std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
    std::string out = value;
    curl_free(value);
    return out;
}

// ASCII-only lowering, independent of the locale, used to compare URL schemes.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// The five-digit limit keeps std::stol from overflowing or throwing; "65536" passes the digit test
// but fails the range, and "0" is refused too.
bool is_port(const std::string& s) {
    if (s.empty() || s.size() > 5) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    long v = std::stol(s);
    return v >= 1 && v <= 65535;
}

// Refuses blanks, control bytes and characters that would change how the URL built around the host
// is read, such as path, user, query, fragment, percent-escape and bracket characters.
bool is_host_text(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return false;
        if (c == '/' || c == '@' || c == '?' || c == '#' || c == '\\' || c == '%' || c == '[' ||
            c == ']') {
            return false;
        }
    }
    return true;
}

// The text as it may be shown in an error: never with a user or password.
std::string shown(const std::string& text) {
    size_t at = text.rfind('@');
    if (at == std::string::npos) return text;
    size_t sep = text.find("://");
    size_t keep = sep != std::string::npos && sep < at ? sep + 3 : 0;
    return text.substr(0, keep) + "..." + text.substr(at);
}

// "host" or "host:port" (IPv6 in brackets, or bare without a port) as a URL.
bool host_form_url(const std::string& text, std::string& url, std::string& error) {
    // Port 25 applies when the text names none. text is never empty here, because
    // parse_mail_server refuses empty text first.
    std::string host, port = "25";
    // "[::1]:2525" keeps "[::1]" as host and "2525" as port; anything after ']' other than ':' is
    // an error.
    if (text[0] == '[') {
        size_t close = text.find(']');
        if (close == std::string::npos || !is_host_text(text.substr(1, close - 1))) {
            error = fit_error("bad mail server: ", shown(text));
            return false;
        }
        host = text.substr(0, close + 1);
        std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') {
                error = fit_error("bad mail server: ", shown(text));
                return false;
            }
            port = rest.substr(1);
        }
    } else {
        // One colon splits host and port; two or more mean an IPv6 address without a port, which
        // gets brackets so the URL can hold it, e.g. "fe80::1" becomes "[fe80::1]" on port 25.
        size_t colon = text.find(':');
        if (colon == std::string::npos) {
            host = text;
        } else if (text.find(':', colon + 1) == std::string::npos) {
            host = text.substr(0, colon);
            port = text.substr(colon + 1);
        } else {
            host = "[" + text + "]";  // a bare IPv6 address
        }
        // The brackets are stripped before the check, since is_host_text refuses '[' and ']'.
        std::string bare = host[0] == '[' ? host.substr(1, host.size() - 2) : host;
        if (!is_host_text(bare)) {
            error = fit_error("bad mail server: ", shown(text));
            return false;
        }
    }
    // Also catches an empty port, as in "mx:" or "[::1]:".
    if (!is_port(port)) {
        error = fit_error("bad port in mail server: ", shown(text));
        return false;
    }
    url = "smtp://" + host + ":" + port;
    return true;
}

}  // namespace

bool parse_mail_server(const std::string& text, MailServer& server, std::string& error) {
    std::string t = trim_blanks(text);
    if (t.empty()) {
        error = "no mail server given";
        return false;
    }
    std::string url;
    // Text holding "://" is taken as a URL unchanged after a case-insensitive scheme check; any
    // other text goes through host_form_url.
    size_t sep = t.find("://");
    if (sep != std::string::npos) {
        std::string scheme = lower(t.substr(0, sep));
        if (scheme != "smtp" && scheme != "smtps") {
            error = "mail server URL must begin with smtp:// or smtps://";
            return false;
        }
        url = t;
    } else if (!host_form_url(t, url, error)) {
        return false;
    }

    Url u(curl_url());
    if (!u) {
        error = "out of memory while reading the mail server";
        return false;
    }
    // libcurl's parser checks every URL here, including those built by host_form_url.
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        error = fit_error("bad mail server: ", shown(t));
        return false;
    }
    std::string host = url_part(u.get(), CURLUPART_HOST);
    std::string port = url_part(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (host.empty()) {
        error = fit_error("no host in mail server: ", shown(t));
        return false;
    }
    // libcurl says the URL's path in EHLO; the operator may give it.
    std::string path = url_part(u.get(), CURLUPART_PATH);
    // A path of just "/" counts as none.
    server.has_path = !(path.empty() || path == "/");
    // The stored URL is libcurl's normalized form, not the operator's text.
    server.url = url_part(u.get(), CURLUPART_URL);
    server.host = host;
    server.port = port;
    server.where = host + ":" + port;
    server.implicit_tls = lower(url_part(u.get(), CURLUPART_SCHEME)) == "smtps";
    // Any user part counts, even an empty one: libcurl may log in with it.
    char* part = nullptr;
    // curl_url_get succeeds only for a part that is present, so success alone sets credentials;
    // part is freed and reset after each call either way.
    for (CURLUPart which : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
        if (curl_url_get(u.get(), which, &part, 0) == CURLUE_OK) server.credentials = true;
        curl_free(part);
        part = nullptr;
    }
    if (server.url.empty()) {
        error = fit_error("bad mail server: ", shown(t));
        return false;
    }
    return true;
}

}  // namespace bsmtp
