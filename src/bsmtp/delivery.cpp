#include "delivery.h"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

#include "ehlo_name.h"
#include "error_text.h"
#include "kept_connections.h"
#include "stalled_servers.h"

namespace bsmtp {

namespace {

// What the SMTP dialogue showed, so that a refusal can be told apart by step
// and carry the server's own reply.
struct Transcript {
    std::string command;    // verb of the last command sent
    std::string recipient;  // address of the last RCPT
    std::string reply;      // last reply line from the server
    int reply_code = 0;
    std::string reply_command;    // the command that reply answered
    std::string reply_recipient;  // and its address, for RCPT
};

struct Upload {
    const std::string* message;
    size_t offset = 0;
    // libcurl has the whole message: its end may reach the server any moment.
    bool ended = false;
};

using Clock = std::chrono::steady_clock;

// Stack of each thread the library starts or makes libcurl start: ample for
// a name look-up through any NSS module, a timer, a QUIT through TLS.
constexpr size_t kThreadStackBytes = 256 * 1024;

const char* const kVerbs[] = {"EHLO", "HELO", "STARTTLS", "AUTH", "MAIL",
                              "RCPT", "DATA", "QUIT",     "RSET", "NOOP"};

std::string first_line(const char* data, size_t size) {
    std::string s(data, size);
    size_t end = s.find_first_of("\r\n");
    return end == std::string::npos ? s : s.substr(0, end);
}

void note_command(Transcript& t, const std::string& line) {
    std::string verb = line.substr(0, line.find_first_of(" :"));
    for (char& c : verb) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // Lines that are no command (AUTH continuations) leave the step as it is.
    for (const char* v : kVerbs) {
        if (verb == v) {
            t.command = verb;
            if (verb == "RCPT") {
                size_t open = line.find('<');
                size_t close = line.rfind('>');
                t.recipient =
                    open != std::string::npos && close != std::string::npos && close > open
                        ? line.substr(open + 1, close - open - 1)
                        : "";
            }
            return;
        }
    }
}

void note_reply(Transcript& t, const char* data, size_t size) {
    // libcurl says QUIT after a refusal; the goodbye must not hide the refusal.
    if (t.command == "QUIT") return;
    std::string s(data, size);
    size_t pos = 0;
    while (pos < s.size()) {
        size_t end = s.find('\n', pos);
        if (end == std::string::npos) end = s.size();
        std::string line = s.substr(pos, end - pos);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.size() >= 3 && isdigit(static_cast<unsigned char>(line[0])) &&
            isdigit(static_cast<unsigned char>(line[1])) &&
            isdigit(static_cast<unsigned char>(line[2]))) {
            t.reply = line;
            // "550-..." continuation lines read like the last one.
            if (t.reply.size() > 3 && t.reply[3] == '-') t.reply[3] = ' ';
            t.reply_code = std::stoi(line.substr(0, 3));
            t.reply_command = t.command;
            t.reply_recipient = t.recipient;
        }
        pos = end + 1;
    }
}

int on_debug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
    auto& t = *static_cast<Transcript*>(user);
    if (type == CURLINFO_HEADER_OUT) note_command(t, first_line(data, size));
    if (type == CURLINFO_HEADER_IN) note_reply(t, data, size);
    return 0;
}

size_t on_read(char* buffer, size_t size, size_t count, void* user) {
    auto& up = *static_cast<Upload*>(user);
    size_t n = std::min(size * count, up.message->size() - up.offset);
    memcpy(buffer, up.message->data() + up.offset, n);
    up.offset += n;
    if (up.offset == up.message->size()) up.ended = true;
    return n;
}

// libcurl's own time limit does not cover the QUIT it sends when it closes a
// connection after a time-out; this hook ends that wait too.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return Clock::now() > *static_cast<Clock::time_point*>(user) ? 1 : 0;
}

// A thread gets RLIMIT_STACK's 8 MiB of address space by default. Under an
// address-space limit (systemd's LimitAS=, ulimit -v) that left libcurl's
// name look-up without a thread while megabytes were still free; the look-up
// and the library's own threads need a small part of it. The default of the
// process is lowered, since libcurl starts its threads with it.
void use_small_thread_stacks() {
    pthread_attr_t attr;
    if (pthread_getattr_default_np(&attr) != 0) return;
    size_t size = 0;
    if (pthread_attr_getstacksize(&attr, &size) == 0 && size > kThreadStackBytes &&
        pthread_attr_setstacksize(&attr, kThreadStackBytes) == 0) {
        pthread_setattr_default_np(&attr);
    }
    pthread_attr_destroy(&attr);
}

// libcurl's global set-up, once per process, whichever thread comes first.
bool curl_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] {
        use_small_thread_stacks();
        ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
        // Registered after libcurl's and OpenSSL's own clean-up, so it runs
        // before them: the QUITs still have TLS to go through.
        if (ok) atexit(close_kept_connections);
    });
    return ok;
}

std::string refusal_text(const Transcript& t) {
    const std::string& c = t.reply_command;
    if (c == "MAIL") return fit_error("server refused sender: ", t.reply);
    if (c == "RCPT")
        return fit_error("server refused recipient ", t.reply_recipient, ": " + t.reply);
    if (c == "DATA") return fit_error("server refused the mail: ", t.reply);
    if (c == "AUTH") return fit_error("server refused login: ", t.reply);
    if (c == "EHLO" || c == "HELO") return fit_error("server refused greeting: ", t.reply);
    if (c.empty()) return fit_error("server refused the connection: ", t.reply);
    return fit_error("server refused " + c + ": ", t.reply);
}

// The step a stalled server left unanswered, as the operator knows it.
std::string stalled_step(const Transcript& t) {
    // Nothing sent yet: the greeting began (a "220-" line) and never ended.
    if (t.command.empty()) return "the greeting";
    if (t.command == "MAIL") return "MAIL FROM";
    if (t.command == "RCPT") return "RCPT TO";
    return t.command;
}

// How one delivery went, besides libcurl's code.
struct Attempt {
    Transcript transcript;
    bool message_sent = false;  // the whole message went out: it may have arrived
    bool reused = false;        // over a connection kept from an earlier mail
    Clock::time_point start;
};

bool timed_out(CURLcode code) {
    return code == CURLE_OPERATION_TIMEDOUT || code == CURLE_ABORTED_BY_CALLBACK;
}

// Errors of a connection that went away under the call.
bool connection_lost(CURLcode code) {
    return code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
           code == CURLE_WEIRD_SERVER_REPLY;
}

// A reply that refuses is the server's word, whatever libcurl made of it (a
// refused message comes back as a "weird server reply"); a 421 is a server
// closing the connection.
bool refused_by_reply(CURLcode code, const Transcript& t) {
    return t.reply_code >= 400 && t.reply_code != 421 && !timed_out(code);
}

void* do_nothing(void*) {
    return nullptr;
}

// Whether a thread can be had now, as libcurl starts its name look-up's.
bool thread_available() {
    pthread_t thread;
    if (pthread_create(&thread, nullptr, do_nothing, nullptr) != 0) return false;
    pthread_join(thread, nullptr);
    return true;
}

// Whether a few megabytes of address space can be had now: loading the CA
// certificates takes about that much.
bool memory_available() {
    constexpr size_t kProbeBytes = 4 * 1024 * 1024;
    void* probe = mmap(nullptr, kProbeBytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED) return false;
    munmap(probe, kProbeBytes);
    return true;
}

// Under an address-space limit libcurl reports what it could not do for
// want of memory (the look-up, the CA file), never the memory: the
// operator would look at DNS or certificates. Told here as what it is.
std::string shortage_text(CURLcode code) {
    switch (code) {
        case CURLE_OUT_OF_MEMORY:
            return "not enough memory to send the mail (address-space limit?)";
        case CURLE_COULDNT_RESOLVE_HOST:
            if (!thread_available())
                return "no thread to look up the mail server: out of memory (address-space "
                       "limit?)";
            return "";
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_FAILED_INIT:
            if (!memory_available())
                return "not enough memory to set up TLS for the mail (address-space limit?)";
            return "";
        default:
            return "";
    }
}

std::string failure_text(CURL* curl, CURLcode code, const Attempt& a, const MailServer& s) {
    const Transcript& t = a.transcript;
    if (refused_by_reply(code, t) && code != CURLE_USE_SSL_FAILED) return refusal_text(t);
    const std::string shortage = shortage_text(code);
    if (!shortage.empty()) return fit_error(shortage);
    // A 421 to the end of the message is the server's plain word that it did
    // not take it, though it closes the connection with it.
    if (a.message_sent && t.reply_code == 421 && t.reply_command == "DATA" && !timed_out(code))
        return refusal_text(t);
    if (a.message_sent) {
        if (timed_out(code))
            return fit_error("mail server ", s.where,
                             ": no reply to the mail in " + std::to_string(kTotalTimeoutSeconds) +
                                 " s; may have been delivered");
        return fit_error("mail server ", s.where,
                         " hung up after the mail; may have been delivered");
    }
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return fit_error("mail server host not found: ", s.host);
        case CURLE_COULDNT_CONNECT: {
            long err = 0;
            curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &err);
            std::string reason = err != 0 ? strerror(static_cast<int>(err)) : "no connection";
            for (char& ch : reason) {
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
            }
            return fit_error("cannot connect to mail server ", s.where, ": " + reason);
        }
        case CURLE_OPERATION_TIMEDOUT:
        case CURLE_ABORTED_BY_CALLBACK: {
            curl_off_t connected_us = 0;
            curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connected_us);
            // libcurl counts the greeting and EHLO as part of connecting, so
            // the shorter limit can end a dialogue that has already begun.
            const long limit = Clock::now() - a.start <
                                       std::chrono::milliseconds(kTotalTimeoutSeconds * 1000 - 500)
                                   ? kConnectTimeoutSeconds
                                   : kTotalTimeoutSeconds;
            const std::string seconds = std::to_string(limit) + " s";
            if (!a.reused && t.reply.empty()) {
                if (connected_us == 0)
                    return fit_error("no connection to mail server ", s.where,
                                     " within " + seconds);
                return fit_error("mail server ", s.where, " did not answer within " + seconds);
            }
            return fit_error("mail server ", s.where,
                             " stopped answering at " + stalled_step(t) + " after " + seconds);
        }
        case CURLE_PEER_FAILED_VERIFICATION: {
            // A chain that fails ends the handshake with OpenSSL's reason (2 and
            // up); libcurl checks the name itself once the chain has passed,
            // before it records the chain's verdict (0, or its "unset" 1).
            long chain = 0;
            curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &chain);
            if (chain <= 1)
                return fit_error("certificate of mail server ", s.where, " is for another name");
            return fit_error("certificate of mail server ", s.where, " is not trusted");
        }
        case CURLE_USE_SSL_FAILED:
            // Only asked for when there are credentials to protect.
            if (t.reply_command == "STARTTLS")
                return fit_error("server refused STARTTLS: ", t.reply);
            return fit_error("mail server ", s.where, " offers no STARTTLS; login not sent");
        case CURLE_SSL_CONNECT_ERROR:
            return fit_error("TLS with mail server ", s.where, " failed");
        default:
            break;
    }
    if (t.reply_code >= 400) return refusal_text(t);
    switch (code) {
        case CURLE_LOGIN_DENIED:
            return fit_error("mail server ", s.where, " offers no login this library can use");
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_WEIRD_SERVER_REPLY:
            return fit_error("connection to mail server ", s.where, " was lost");
        default:
            return fit_error("mail not sent: ", curl_easy_strerror(code));
    }
}

struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The options that stay with a handle from mail to mail.
void set_up_handle(CURL* c, const MailServer& server, Clock::time_point lookup_deadline) {
    // The EHLO name is the URL's path, unless the operator gave one.
    std::string url = server.url;
    if (!server.has_path) {
        if (!url.empty() && url.back() == '/') url.pop_back();
        const std::string name = ehlo_name(server, lookup_deadline);
        if (!name.empty()) {
            char* escaped = curl_easy_escape(c, name.c_str(), static_cast<int>(name.size()));
            if (escaped != nullptr) {
                url += "/" + std::string(escaped);
                curl_free(escaped);
            }
        }
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    // Mail goes straight to the server, whatever proxy the environment names.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // A login goes only inside TLS: with credentials STARTTLS is required, and a
    // server that lacks or refuses it gets neither AUTH nor mail. A relay
    // without login gets STARTTLS when it offers it. Certificates are verified
    // either way (libcurl's default).
    if (!server.implicit_tls) {
        curl_easy_setopt(c, CURLOPT_USE_SSL,
                         server.credentials ? (long)CURLUSESSL_ALL : (long)CURLUSESSL_TRY);
    }
    // The login in one round trip, where the server allows it.
    curl_easy_setopt(c, CURLOPT_SASL_IR, 1L);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    // A dead or stalled server must not hold up the watcher for long (the
    // limits of each delivery are set in perform).
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, kTotalTimeoutSeconds);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    // No SIGALRM for name look-ups: the library may be called from any thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, on_debug);
}

long ms_left(Clock::time_point start, long limit_seconds) {
    const long spent =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // libcurl takes 0 as no limit at all.
    return std::max(limit_seconds * 1000 - spent, 1L);
}

// One delivery over the handle's kept connection, or a fresh one. The limits
// count from `start`, the beginning of the call: a name look-up or an earlier
// try spends from them.
CURLcode perform(CURL* c, Transcript& transcript, Upload& upload, bool fresh,
                 Clock::time_point start) {
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms_left(start, kConnectTimeoutSeconds));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms_left(start, kTotalTimeoutSeconds));
    Clock::time_point deadline = start + std::chrono::seconds(kTotalTimeoutSeconds + 1);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &deadline);
    // The dialogue is watched, not printed: the debug hook replaces the output.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &transcript);
    return curl_easy_perform(c);
}

}  // namespace

bool deliver(const MailServer& server, const std::string& sender,
             const std::vector<std::string>& recipients, const std::string& message,
             std::string& error) {
    const Clock::time_point start = Clock::now();
    if (!may_try_server(server.where, error)) return false;
    if (!curl_ready()) {
        error = "mail library set-up failed (libcurl)";
        return false;
    }
    std::unique_ptr<curl_slist, ListDeleter> rcpt;
    for (const std::string& r : recipients) {
        curl_slist* next = curl_slist_append(rcpt.get(), ("<" + r + ">").c_str());
        if (next == nullptr) {
            error = "out of memory while preparing the mail";
            return false;
        }
        rcpt.release();
        rcpt.reset(next);
    }
    ConnectionLease lease(server.url);
    CURL* c = lease.handle();
    if (c == nullptr) {
        error = "mail library set-up failed (libcurl)";
        return false;
    }
    // The EHLO name's look-up spends from the time to connect, and never
    // more than half of it.
    if (lease.is_new())
        set_up_handle(c, server, start + std::chrono::seconds(kConnectTimeoutSeconds) / 2);
    std::string from = "<" + sender + ">";
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));

    Attempt attempt;
    attempt.start = start;
    Upload upload{&message};
    CURLcode code = perform(c, attempt.transcript, upload, false, start);
    // A kept connection the server closed while it was idle (gone, or its
    // 421 "closing" waiting to be read): the mail goes once more over a fresh
    // one, unless its end may have reached the server.
    long new_connections = 0;
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &new_connections);
    attempt.reused = new_connections == 0;
    const bool closed_by_server = attempt.transcript.reply_code == 421 ||
                                  (connection_lost(code) && attempt.transcript.reply_code < 400);
    if (code != CURLE_OK && attempt.reused && !upload.ended && closed_by_server) {
        attempt.transcript = Transcript{};
        upload = Upload{&message};
        code = perform(c, attempt.transcript, upload, true, start);
        attempt.reused = false;
    }
    attempt.message_sent = upload.ended;
    // Nothing of this call may be reached from the handle once it returns:
    // a later QUIT runs with the handle's options.
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, nullptr);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, nullptr);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(c, CURLOPT_READDATA, nullptr);

    const Transcript& transcript = attempt.transcript;
    // A refused login is not tried again at every alert: each try costs the
    // server's penalty delay and one more failed login in its log, which is
    // how banning of the watcher's address starts.
    const bool login_refused =
        code != CURLE_OK && transcript.reply_command == "AUTH" && transcript.reply_code >= 500;
    note_server_attempt(server.where, timed_out(code) ? ServerPause::timed_out
                                      : login_refused ? ServerPause::login_refused
                                                      : ServerPause::none);
    if (code == CURLE_OK) return true;
    error = failure_text(c, code, attempt, server);
    // Only a plain refusal leaves the connection in a known state; after a
    // stall or a loss the next mail must not meet this one's leftovers (a
    // late reply, a mail the server takes after all).
    if (!refused_by_reply(code, transcript)) lease.discard();
    return false;
}

}  // namespace bsmtp
