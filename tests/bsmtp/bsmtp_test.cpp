// The mail library (BSendMail) against a real SMTP server on loopback, and
// against plain sockets for servers that refuse to behave.
#include "bsmtp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mail_reader.h"
#include "netns.h"
#include "process.h"
#include "scripted_smtp.h"
#include "smtp_sink.h"
#include "test_ca.h"

namespace {

using namespace std::chrono_literals;

// ---- calling the library ---------------------------------------------------

struct Call {
    std::string server;
    std::string recipients = "admin@example.com";
    std::string sender = "watcher@example.com";
    std::string subject = "quorvale alert 192.0.2.7";
    std::string body = "00:11:22:33:44:55 192.0.2.7";
    std::string attachments;
};

struct Outcome {
    int result = 0;
    std::string error;
};

// Calls BSendMail with copies of the texts and an error buffer of exactly the
// agreed size, fenced by guard bytes, and checks the error-text contract.
Outcome send(const Call& call) {
    std::string server = call.server, recipients = call.recipients, sender = call.sender,
                subject = call.subject, body = call.body, attachments = call.attachments;
    constexpr size_t kGuard = 32;
    std::vector<char> buffer(BSMTP_ERROR_TEXT_SIZE + 2 * kGuard, '#');
    char* error_text = buffer.data() + kGuard;
    memset(error_text, 'X', BSMTP_ERROR_TEXT_SIZE);

    Outcome out;
    out.result = BSendMail(server.data(), recipients.data(), sender.data(), subject.data(),
                           body.data(), attachments.data(), error_text);
    for (size_t i = 0; i < kGuard; i++) {
        EXPECT_EQ(buffer[i], '#') << "written before the error buffer";
        EXPECT_EQ(buffer[kGuard + BSMTP_ERROR_TEXT_SIZE + i], '#') << "written past the buffer";
    }
    if (out.result == 0) {
        const void* nul = memchr(error_text, '\0', BSMTP_ERROR_TEXT_SIZE);
        EXPECT_NE(nul, nullptr) << "error text not terminated within 83 bytes";
        if (nul != nullptr) out.error = error_text;
        EXPECT_FALSE(out.error.empty()) << "failure without an error text";
        EXPECT_LE(out.error.size(), 82u) << out.error;
    }
    return out;
}

Call call_with(std::string server, std::string recipients = "admin@example.com",
               std::string sender = "watcher@example.com",
               std::string subject = "quorvale alert 192.0.2.7",
               std::string body = "00:11:22:33:44:55 192.0.2.7", std::string attachments = "") {
    return Call{server, recipients, sender, subject, body, attachments};
}

std::string with_port(std::string text, int port) {
    size_t at = text.find("{port}");
    if (at != std::string::npos) text.replace(at, 6, std::to_string(port));
    return text;
}

// ---- plain sockets ---------------------------------------------------------

// A loopback port that listens but never speaks: the kernel accepts
// connections on its own, so a client sees a server that stays silent.
class ListeningSocket {
  public:
    explicit ListeningSocket(const std::string& address = "127.0.0.1", int port = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address.c_str(), &a.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 8) != 0) {
            error_ = strerror(errno);
            return;
        }
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~ListeningSocket() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return port_ != 0; }
    const std::string& error() const { return error_; }
    int port() const { return port_; }

    // Whether a client connected (waiting at most `timeout`).
    bool connection_pending(std::chrono::milliseconds timeout) const {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
    }
    // Accepts one client (waiting at most `timeout`); -1 when none came.
    int accept_one(std::chrono::milliseconds timeout) const {
        if (!connection_pending(timeout)) return -1;
        return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // Greets one client (waiting at most `timeout`) with a refusal `reply`,
    // which ends its dialogue, and reads until it hangs up. False when no
    // client came.
    bool refuse_one(std::chrono::milliseconds timeout, const std::string& reply) const {
        int fd = accept_one(timeout);
        if (fd < 0) return false;
        const std::string line = reply + "\r\n";
        (void)!write(fd, line.data(), line.size());
        pollfd p{fd, POLLIN, 0};
        char buf[512];
        while (poll(&p, 1, 2000) == 1 && read(fd, buf, sizeof buf) > 0) {
        }
        close(fd);
        return true;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::string error_;
};

// A loopback port with nothing listening on it.
int closed_port() {
    ListeningSocket s;
    return s.port();  // closed again when `s` goes
}

// Plays a plain SMTP server on the accepted connection `fd` (and closes it):
// greets and says yes to every command, up to the client's `hold_at` step
// ("RCPT", or "." for the end of the message). There it calls `hold` and
// answers `held_reply`, or nothing at all when that is empty. Ends when the
// client hangs up, or after 45 s.
void play_smtp(int fd, const std::string& hold_at, const std::function<void()>& hold,
               const std::string& held_reply) {
    auto say = [&](const std::string& line) { (void)!write(fd, line.data(), line.size()); };
    say("220 ready\r\n");
    std::string pending;
    bool in_data = false;
    auto deadline = std::chrono::steady_clock::now() + 45s;
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline && poll(&p, 1, 500) >= 0) {
        if (!(p.revents & POLLIN)) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        for (;;) {
            std::string step;
            if (in_data) {
                size_t end = pending.find("\r\n.\r\n");
                if (end == std::string::npos) break;
                pending.erase(0, end + 5);
                in_data = false;
                step = ".";
            } else {
                size_t end = pending.find("\r\n");
                if (end == std::string::npos) break;
                step = pending.substr(0, 4);
                pending.erase(0, end + 2);
            }
            if (step == hold_at) {
                hold();
                if (!held_reply.empty()) say(held_reply + "\r\n");
            } else if (step == "DATA") {
                say("354 go ahead\r\n");
                in_data = true;
            } else if (step == "QUIT") {
                say("221 bye\r\n");
            } else {
                say("250 ok\r\n");
            }
        }
    }
    close(fd);
}

// The "timed out N s ago" failure for `server`; N must be a few seconds at most.
void expect_left_alone(const Outcome& out, const std::string& server) {
    EXPECT_EQ(out.result, 0);
    const std::regex text("mail server " + std::regex_replace(server, std::regex("[.]"), "[.]") +
                          " timed out ([0-9]+) s ago; not tried again before 60 s");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(out.error, m, text)) << out.error;
    EXPECT_LE(std::stoi(m[1]), 5) << out.error;
}

// ---- fixtures ----------------------------------------------------------------

class WithSink : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(sink.start()) << sink.error(); }

    ReceivedMail only_mail() {
        EXPECT_TRUE(sink.wait_for_mails(1, 5s));
        std::vector<ReceivedMail> mails = sink.mails();
        EXPECT_EQ(mails.size(), 1u);
        return mails.empty() ? ReceivedMail{} : mails[0];
    }

    SmtpSink sink;
};

// Tests of a suite named Slow... wait out a real time limit: they carry the
// slow label.
using SlowWithSink = WithSink;

// ---- delivery ----------------------------------------------------------------

TEST_F(WithSink, DeliversEnvelopeHeadersSubjectAndBody) {
    struct Case {
        std::string server;
        std::string recipients;
        std::vector<std::string> expected;
    } cases[] = {
        {"127.0.0.1:{port}", "admin@example.com", {"admin@example.com"}},
        {"smtp://127.0.0.1:{port}",
         " a@example.com , b@example.com;c@example.com ; ",
         {"a@example.com", "b@example.com", "c@example.com"}},
        {"  127.0.0.1:{port}\t",
         "<a@example.com>;b@example.com",
         {"a@example.com", "b@example.com"}},
    };
    size_t delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server + " / " + c.recipients);
        Call call;
        call.server = with_port(c.server, sink.port());
        call.recipients = c.recipients;
        Outcome out = send(call);
        ASSERT_NE(out.result, 0) << out.error;
        ASSERT_TRUE(sink.wait_for_mails(++delivered, 5s));
        ReceivedMail mail = sink.mails().back();

        EXPECT_EQ(mail.mail_from, "watcher@example.com");
        EXPECT_EQ(mail.recipients, c.expected);
        MailPart msg = parse_part(mail.message);
        for (const char* h :
             {"date", "from", "to", "subject", "message-id", "mime-version", "auto-submitted"}) {
            EXPECT_EQ(msg.headers.count(h), 1u) << "missing header " << h;
        }
        for (const char* h : {"date", "from", "to", "subject", "message-id", "auto-submitted"}) {
            EXPECT_EQ(std::count(msg.names.begin(), msg.names.end(), h), 1) << "repeated " << h;
        }
        EXPECT_EQ(msg.headers["from"], "watcher@example.com");
        for (const std::string& r : c.expected) {
            EXPECT_NE(msg.headers["to"].find(r), std::string::npos) << msg.headers["to"];
        }
        EXPECT_EQ(decode_header(msg.headers["subject"]), "quorvale alert 192.0.2.7");
        EXPECT_EQ(msg.headers["mime-version"], "1.0");
        // Vacation responders must not answer an alert.
        EXPECT_EQ(msg.headers["auto-submitted"], "auto-generated");
        EXPECT_NE(lower(msg.headers["content-type"]).find("text/plain"), std::string::npos);
        EXPECT_NE(lower(msg.headers["content-type"]).find("charset=utf-8"), std::string::npos);
        // Message-ID: "<left@right>"; Date: "Day, DD Mon YYYY HH:MM:SS +ZZZZ".
        EXPECT_TRUE(msg.headers["message-id"].front() == '<' &&
                    msg.headers["message-id"].back() == '>' &&
                    msg.headers["message-id"].find('@') != std::string::npos)
            << msg.headers["message-id"];
        EXPECT_EQ(msg.headers["date"].size(), 31u) << msg.headers["date"];
        EXPECT_EQ(decoded_text(msg), "00:11:22:33:44:55 192.0.2.7\r\n");
    }
}

TEST_F(WithSink, MessageIdsDifferBetweenMails) {
    Call call;
    call.server = with_port("127.0.0.1:{port}", sink.port());
    ASSERT_NE(send(call).result, 0);
    ASSERT_NE(send(call).result, 0);
    ASSERT_TRUE(sink.wait_for_mails(2, 5s));
    std::vector<ReceivedMail> mails = sink.mails();
    EXPECT_NE(parse_part(mails[0].message).headers["message-id"],
              parse_part(mails[1].message).headers["message-id"]);
}

TEST_F(WithSink, MultiLineBodyArrivesWhole) {
    // A line with a lone dot would end the DATA phase if it were not escaped.
    Call call;
    call.server = with_port("127.0.0.1:{port}", sink.port());
    call.body = "first line\n.\n..two dots\r\nlast line";
    Outcome out = send(call);
    ASSERT_NE(out.result, 0) << out.error;
    EXPECT_EQ(decoded_text(parse_part(only_mail().message)),
              "first line\r\n.\r\n..two dots\r\nlast line\r\n");
}

TEST_F(WithSink, Cp932AndUtf8TextsArriveAsUtf8) {
    // "警告" (warning) in code page 932 and in UTF-8.
    const std::string cp932 = "\x8c\x78\x8d\x90";
    const std::string utf8 = "\xe8\xad\xa6\xe5\x91\x8a";
    struct Case {
        std::string subject, body, expected_subject, expected_body;
    } cases[] = {
        {cp932 + " 192.0.2.7", cp932 + " 00:11:22:33:44:55", utf8 + " 192.0.2.7",
         utf8 + " 00:11:22:33:44:55\r\n"},
        {utf8 + " 192.0.2.7", utf8, utf8 + " 192.0.2.7", utf8 + "\r\n"},
        // A lead byte cut off at the end is neither: it is marked, the rest kept.
        {cp932 + "\x8c", "plain", utf8 + "?", "plain\r\n"},
    };
    size_t delivered = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected_subject);
        Call call;
        call.server = with_port("127.0.0.1:{port}", sink.port());
        call.subject = c.subject;
        call.body = c.body;
        Outcome out = send(call);
        ASSERT_NE(out.result, 0) << out.error;
        ASSERT_TRUE(sink.wait_for_mails(++delivered, 5s));
        ReceivedMail mail = sink.mails().back();
        // Headers travel as 7-bit text: the subject is an RFC 2047 word.
        for (char ch : mail.message.substr(0, mail.message.find("\r\n\r\n"))) {
            ASSERT_LT(static_cast<unsigned char>(ch), 0x80u) << "raw 8-bit byte in a header";
        }
        MailPart msg = parse_part(mail.message);
        EXPECT_NE(msg.headers["subject"].find("=?"), std::string::npos);
        EXPECT_EQ(decode_header(msg.headers["subject"]), c.expected_subject);
        EXPECT_NE(lower(msg.headers["content-type"]).find("charset=utf-8"), std::string::npos);
        EXPECT_EQ(decoded_text(msg), c.expected_body);
    }
}

TEST_F(WithSink, LongNonAsciiSubjectIsFoldedIntoShortWords) {
    std::string subject;
    for (int i = 0; i < 20; i++) subject += "\xe8\xad\xa6\xe5\x91\x8a";  // 警告 x 20
    Call call;
    call.server = with_port("127.0.0.1:{port}", sink.port());
    call.subject = subject;
    ASSERT_NE(send(call).result, 0);
    ReceivedMail mail = only_mail();
    std::string head = mail.message.substr(0, mail.message.find("\r\n\r\n") + 2);
    for (size_t pos = 0, end; (end = head.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
        EXPECT_LE(end - pos, 76u) << head.substr(pos, end - pos);
    }
    EXPECT_EQ(decode_header(parse_part(mail.message).headers["subject"]), subject);
}

TEST_F(WithSink, AttachmentArrivesAsBase64PartWithItsName) {
    TempDir dir;
    std::string content("report line 1\r\n\x00\x01\x02\xff\xfe binary tail", 32);
    ASSERT_TRUE(write_file(dir.file("report.bin"), content));
    Call call;
    call.server = with_port("127.0.0.1:{port}", sink.port());
    call.attachments = " " + dir.file("report.bin") + " ";
    Outcome out = send(call);
    ASSERT_NE(out.result, 0) << out.error;

    MailPart msg = parse_part(only_mail().message);
    EXPECT_NE(lower(msg.headers["content-type"]).find("multipart/mixed"), std::string::npos);
    std::vector<MailPart> parts = multipart_parts(msg);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_NE(lower(parts[0].headers["content-type"]).find("text/plain"), std::string::npos);
    // The CR LF before a boundary belongs to the boundary.
    EXPECT_EQ(decoded_text(parts[0]), "00:11:22:33:44:55 192.0.2.7");
    EXPECT_NE(parts[1].headers["content-disposition"].find("filename=\"report.bin\""),
              std::string::npos)
        << parts[1].headers["content-disposition"];
    EXPECT_EQ(lower(parts[1].headers["content-transfer-encoding"]), "base64");
    EXPECT_EQ(base64_decode(parts[1].body), content);
}

TEST_F(WithSink, CallsFromSeveralThreadsAllDeliver) {
    // The first calls race for libcurl's one-time set-up.
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::atomic<int> sent{0};
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([&, i] {
            Call call;
            call.server = with_port("127.0.0.1:{port}", sink.port());
            call.recipients = "admin" + std::to_string(i) + "@example.com";
            if (send(call).result != 0) sent++;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(sent, kThreads);
    ASSERT_TRUE(sink.wait_for_mails(kThreads, 5s));
    std::vector<std::string> recipients;
    for (const ReceivedMail& m : sink.mails())
        recipients.insert(recipients.end(), m.recipients.begin(), m.recipients.end());
    std::sort(recipients.begin(), recipients.end());
    EXPECT_EQ(recipients, (std::vector<std::string>{"admin0@example.com", "admin1@example.com",
                                                    "admin2@example.com", "admin3@example.com"}));
}

TEST(MailLibrary, HostWithoutPortMeansPort25) {
    if (!running_as_root()) GTEST_SKIP() << "listening on port 25 needs root";
    // An address of our own in 127/8, so that parallel runs do not collide.
    int pid = getpid();
    std::string address =
        "127.203." + std::to_string(1 + pid % 250) + "." + std::to_string(1 + pid / 250 % 250);
    ListeningSocket server(address, 25);
    if (!server.ok()) GTEST_SKIP() << "port 25 on " << address << " is taken: " << server.error();
    // The server greets with a refusal, which ends the dialogue at once.
    std::atomic<bool> connected{false};
    std::thread greeter([&] { connected = server.refuse_one(10s, "554 no service here"); });
    Call call;
    call.server = address;
    Outcome out = send(call);
    greeter.join();
    EXPECT_TRUE(connected);
    EXPECT_EQ(out.result, 0);
    EXPECT_NE(out.error.find("554 no service here"), std::string::npos) << out.error;
}

// ---- failures ----------------------------------------------------------------

TEST(MailLibrary, RefusesBadInputWithoutAnyConnection) {
    TempDir dir;
    ListeningSocket server;
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string good = "127.0.0.1:{port}";
    const std::string long_name(300, 'a');
    struct Case {
        const char* what;
        Call call;
        std::string expected;
    } cases[] = {
        {"empty server", call_with(""), "no mail server given"},
        {"blank server", call_with("   "), "no mail server given"},
        {"CR in server", call_with(good + "\r"), "mail server contains a line break"},
        {"LF in server", call_with("127.0.0.1\n:{port}"), "mail server contains a line break"},
        {"empty recipients", call_with(good, ""), "no recipient given"},
        {"only separators", call_with(good, " ; , ;"), "no recipient given"},
        {"CR LF in recipients", call_with(good, "a@example.com\r\nRCPT TO:<b@example.com>"),
         "recipient list contains a line break"},
        {"LF in a recipient", call_with(good, "a@example.com;b@exa\nmple.com"),
         "recipient list contains a line break"},
        {"blank inside a recipient", call_with(good, "a b@example.com"),
         "bad recipient address: a b@"},
        {"CR in sender", call_with(good, "a@example.com", "w@example.com\r"),
         "sender contains a line break"},
        {"LF in sender", call_with(good, "a@example.com", "w@example.com\nRCPT TO:<x@example.com>"),
         "sender contains a line break"},
        {"empty sender", call_with(good, "a@example.com", " "), "no sender given"},
        {"recipient longer than an SMTP path",
         call_with(good, "a@example.com;" + std::string(250, 'r') + "@example.com"),
         "bad recipient address: rrr"},
        {"sender longer than an SMTP path",
         call_with(good, "a@example.com", std::string(250, 's') + "@example.com"),
         "bad sender address: sss"},
        {"CR LF in subject",
         call_with(good, "a@example.com", "w@example.com", "alert\r\nBcc: x@example.com"),
         "subject contains a line break"},
        {"LF in subject",
         call_with(good, "a@example.com", "w@example.com", "alert\nBcc: x@example.com"),
         "subject contains a line break"},
        {"other scheme", call_with("http://127.0.0.1:{port}"),
         "mail server URL must begin with smtp:// or smtps://"},
        {"bad port", call_with("127.0.0.1:{port}0000"), "bad port in mail server: 127.0.0.1:"},
        {"very long server name", call_with(long_name + ":smtp"), "bad port in mail server: aaaa"},
        {"credentials in a bad URL", call_with("smtp://user:secret@127.0.0.1:99999"),
         "bad mail server: smtp://...@127.0.0.1:99999"},
        {"credentials without a scheme", call_with("user:secret@127.0.0.1"),
         "bad port in mail server: ...@127.0.0.1"},
        {"very long URL", call_with("smtp://" + long_name + ":99999"),
         "bad mail server: smtp://aaa"},
        {"missing attachment",
         call_with(good, "a@example.com", "w@example.com", "s", "b", dir.file("missing.txt")),
         "cannot read attachment (No such file or directory): /"},
        {"long missing attachment",
         call_with(good, "a@example.com", "w@example.com", "s", "b",
                   dir.path() + "/" + std::string(200, 'b') + "/" + std::string(200, 'c')),
         "cannot read attachment (No such file or directory): /"},
        {"directory as attachment",
         call_with(good, "a@example.com", "w@example.com", "s", "b", dir.path()),
         "attachment is not a regular file: /"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.call.server = with_port(c.call.server, server.port());
        Outcome out = send(c.call);
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.error.rfind(c.expected, 0), 0u) << out.error;
        EXPECT_EQ(out.error.find("secret"), std::string::npos) << "password shown";
        EXPECT_FALSE(server.connection_pending(100ms)) << "the library connected";
    }
    // The same socket does see a good call: the checks above can fail.
    Call good_call;
    good_call.server = with_port(good, server.port());
    std::thread caller([&] { send(good_call); });
    EXPECT_TRUE(server.connection_pending(5s));
    int fd = server.accept_one(1s);
    if (fd >= 0) close(fd);  // hang up: the call ends at once
    caller.join();
}

TEST(MailLibrary, NothingListeningIsRefused) {
    int port = closed_port();
    Call call;
    call.server = "127.0.0.1:" + std::to_string(port);
    Outcome out = send(call);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.error, "cannot connect to mail server 127.0.0.1:" + std::to_string(port) +
                             ": connection refused");
}

TEST_F(WithSink, RejectedRecipientFailsWithTheServersReply) {
    struct Case {
        std::string recipients, expected;
    } cases[] = {
        {"reject-me@example.com",
         "server refused recipient reject-me@example.com: 550 recipient rejected"},
        {"ok@example.com; reject-too@example.com",
         "server refused recipient reject-too@example.com: 550 recipient rejected"},
        {"reject-a-very-long-local-part-that-goes-on-and-on@subdomain.example.com",
         "server refused recipient reject-a-very-long-local-part-...: 550 recipient rejected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recipients);
        Call call;
        call.server = with_port("127.0.0.1:{port}", sink.port());
        call.recipients = c.recipients;
        Outcome out = send(call);
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.error, c.expected);
    }
    EXPECT_FALSE(sink.wait_for_mails(1, 500ms)) << "a mail went out despite the refusal";

    // A refusal leaves no half-done transaction behind: the next mail to the
    // same server goes out.
    Call after;
    after.server = with_port("127.0.0.1:{port}", sink.port());
    Outcome out = send(after);
    EXPECT_NE(out.result, 0) << out.error;
    EXPECT_TRUE(sink.wait_for_mails(1, 5s));
}

TEST(SlowMailLibrary, SilentServerEndsWithinTheTimeLimit) {
    ListeningSocket server;  // takes the connection, never says a word
    ASSERT_TRUE(server.ok()) << server.error();
    Call call;
    call.server = "127.0.0.1:" + std::to_string(server.port());
    auto start = std::chrono::steady_clock::now();
    Outcome out = send(call);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.result, 0);
    EXPECT_TRUE(server.connection_pending(0ms)) << "the library never connected";
    // libcurl counts the greeting as part of connecting: the 10-second limit.
    EXPECT_EQ(out.error, "mail server " + call.server + " did not answer within 10 s");
    EXPECT_LT(took, 20s);
}

TEST(SlowMailLibrary, ServerStallingAfterTheDataEndsWithinTheTotalLimit) {
    ListeningSocket server;
    ASSERT_TRUE(server.ok()) << server.error();
    // A server that plays along up to the message, then never confirms it.
    std::thread stalling([&] {
        int fd = server.accept_one(10s);
        if (fd >= 0)
            play_smtp(
                fd, ".", [] {}, "");
    });
    Call call;
    call.server = "127.0.0.1:" + std::to_string(server.port());
    auto start = std::chrono::steady_clock::now();
    Outcome out = send(call);
    auto took = std::chrono::steady_clock::now() - start;
    stalling.join();
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.error, "mail server " + call.server +
                             ": no reply to the mail in 30 s; may have been delivered");
    EXPECT_LT(took, 40s);
    // A stall in the dialogue is a time-out like a missing greeting.
    expect_left_alone(send(call), call.server);
    EXPECT_FALSE(server.connection_pending(200ms));
}

// ---- servers that timed out --------------------------------------------------

TEST_F(SlowWithSink, ServerThatTimedOutIsLeftAloneForAMinute) {
    ListeningSocket silent;
    ASSERT_TRUE(silent.ok()) << silent.error();
    Call call;
    call.server = "127.0.0.1:" + std::to_string(silent.port());
    Outcome first = send(call);
    EXPECT_EQ(first.error, "mail server " + call.server + " did not answer within 10 s");
    int fd = silent.accept_one(1s);
    ASSERT_GE(fd, 0) << "the first call never connected";
    close(fd);

    // Further calls for that server fail at once, from any thread, however
    // the server is written, and make no connection.
    expect_left_alone(send(call), call.server);
    std::vector<Outcome> outcomes(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < outcomes.size(); i++) {
        threads.emplace_back([&, i] {
            Call c = call;
            if (i % 2 == 1) c.server = "smtp://" + call.server;
            outcomes[i] = send(c);
        });
    }
    for (auto& t : threads) t.join();
    for (const Outcome& out : outcomes) expect_left_alone(out, call.server);
    EXPECT_FALSE(silent.connection_pending(200ms)) << "a call connected during the pause";

    // Another server, even on the same host, is not affected.
    Call other;
    other.server = with_port("127.0.0.1:{port}", sink.port());
    EXPECT_NE(send(other).result, 0);
    EXPECT_TRUE(sink.wait_for_mails(1, 5s));
}

// A call already under way when another times out can still end the pause:
// the server has answered after all. The next call tries the server again.
TEST(SlowMailLibrary, SuccessOrRefusalEndsThePause) {
    struct Case {
        const char* what;
        std::string hold_at;
        std::string held_reply;
        std::string expected_error;  // of the slow call; empty: sent
    } cases[] = {
        {"success", ".", "250 queued", ""},
        {"refusal", "RCPT", "550 no such user",
         "server refused recipient admin@example.com: 550 no such user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ListeningSocket server;
        ASSERT_TRUE(server.ok()) << server.error();
        Call call;
        call.server = "127.0.0.1:" + std::to_string(server.port());

        // The slow call: its server stops at the hold until released.
        std::mutex m;
        std::condition_variable changed;
        bool held = false, released = false;
        std::thread slow_server([&] {
            int fd = server.accept_one(10s);
            if (fd < 0) return;
            play_smtp(
                fd, c.hold_at,
                [&] {
                    std::unique_lock<std::mutex> lock(m);
                    held = true;
                    changed.notify_all();
                    changed.wait_for(lock, 25s, [&] { return released; });
                },
                c.held_reply);
        });
        Outcome slow;
        std::thread slow_call([&] { slow = send(call); });
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return held; }));
        }

        // Meanwhile the server takes the next connection and never greets.
        Outcome timed_out = send(call);
        EXPECT_EQ(timed_out.error, "mail server " + call.server + " did not answer within 10 s");
        int fd = server.accept_one(1s);
        if (fd >= 0) close(fd);
        expect_left_alone(send(call), call.server);
        EXPECT_FALSE(server.connection_pending(200ms));

        {
            std::lock_guard<std::mutex> lock(m);
            released = true;
        }
        changed.notify_all();
        slow_call.join();
        slow_server.join();
        EXPECT_EQ(slow.result != 0, c.expected_error.empty());
        EXPECT_EQ(slow.error, c.expected_error);

        // The pause is over: the next call reaches the server again.
        std::thread refusing([&] { server.refuse_one(5s, "554 closed for maintenance"); });
        Outcome next = send(call);
        refusing.join();
        EXPECT_EQ(next.error, "server refused the connection: 554 closed for maintenance");
    }
}

// ---- addresses ---------------------------------------------------------------

TEST(MailLibrary, MalformedAddressesAreRefusedWithoutAnyConnection) {
    ListeningSocket server;
    ASSERT_TRUE(server.ok()) << server.error();
    const std::string good = "127.0.0.1:{port}";
    const std::string snowman = "\xe2\x98\x83";  // U+2603, not allowed in a domain
    struct Case {
        std::string recipients, sender, expected;
    } cases[] = {
        {"a@example.com", "watcher", "sender address has no @domain: watcher"},
        {"a@example.com", "w@example.com.", "bad domain in sender address: w@example.com."},
        {"admin", "w@example.com", "recipient address has no @domain: admin"},
        {"@example.com", "w@example.com", "bad local part in recipient address: @example.com"},
        {"a..b@example.com", "w@example.com", "bad local part in recipient address: a..b@"},
        {".a@example.com", "w@example.com", "bad local part in recipient address: .a@"},
        {"a@b@example.com", "w@example.com", "bad local part in recipient address: a@b@"},
        {"a\"b@example.com", "w@example.com", "bad local part in recipient address: a\"b@"},
        {std::string(65, 'l') + "@example.com", "w@example.com",
         "bad local part in recipient address: lll"},
        {"j\xc3\xb6rg@example.com", "w@example.com",
         "non-ASCII local part in recipient address: j??rg@example.com"},
        {"a@", "w@example.com", "bad domain in recipient address: a@"},
        {"a@example..com", "w@example.com", "bad domain in recipient address: a@example..com"},
        {"a@-example.com", "w@example.com", "bad domain in recipient address: a@-example.com"},
        {"a@exa_mple.com", "w@example.com", "bad domain in recipient address: a@exa_mple.com"},
        {"a@" + std::string(64, 'd') + ".com", "w@example.com",
         "bad domain in recipient address: a@ddd"},
        {"a@[192.0.2.300]", "w@example.com", "bad domain in recipient address: a@[192.0.2.300]"},
        {"a@[IPv6:2001:db8::zz]", "w@example.com", "bad domain in recipient address: a@[IPv6:"},
        {"a@[2001:db8::1]", "w@example.com", "bad domain in recipient address: a@[2001:db8::1]"},
        {"ok@example.com; a@" + snowman + ".example", "w@example.com",
         "unusable IDN domain in recipient address: a@???.example"},
        {"a@example.com", "w@" + snowman + ".example",
         "unusable IDN domain in sender address: w@???.example"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.recipients + " from " + c.sender);
        Outcome out = send(call_with(with_port(good, server.port()), c.recipients, c.sender));
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.error.rfind(c.expected, 0), 0u) << out.error;
        EXPECT_FALSE(server.connection_pending(100ms)) << "the library connected";
    }
}

TEST_F(WithSink, InternationalDomainsAndAddressLiteralsGoOutInAsciiForm) {
    Call call;
    call.server = with_port("127.0.0.1:{port}", sink.port());
    // bücher.example, and 例え.jp (as libidn2 and every browser write them).
    call.recipients =
        "admin@b\xc3\xbc"
        "cher.example; ops@[192.0.2.1]";
    call.sender = "watcher@\xe4\xbe\x8b\xe3\x81\x88.jp";
    Outcome out = send(call);
    ASSERT_NE(out.result, 0) << out.error;
    ReceivedMail mail = only_mail();
    EXPECT_EQ(mail.mail_from, "watcher@xn--r8jz45g.jp");
    EXPECT_EQ(mail.recipients,
              (std::vector<std::string>{"admin@xn--bcher-kva.example", "ops@[192.0.2.1]"}));
    MailPart msg = parse_part(mail.message);
    EXPECT_EQ(msg.headers["from"], "watcher@xn--r8jz45g.jp");
    EXPECT_EQ(msg.headers["to"], "admin@xn--bcher-kva.example, ops@[192.0.2.1]");
    const std::string& id = msg.headers["message-id"];
    EXPECT_EQ(id.substr(id.find('@')), "@xn--r8jz45g.jp>") << id;
}

// ---- login only inside TLS -----------------------------------------------------

// What a login would put on the wire: the password itself, and AUTH PLAIN's
// and AUTH LOGIN's base64 forms of it.
const char* const kPassword = "s3cret";
const char* const kPasswordForms[] = {"s3cret", "AGFsaWNlAHMzY3JldA==", "czNjcmV0"};

void expect_no_login(const std::string& log) {
    EXPECT_EQ(log.find("C: AUTH"), std::string::npos) << log;
    for (const char* form : kPasswordForms)
        EXPECT_EQ(log.find(form), std::string::npos) << "password on the wire: " << log;
}

TEST(MailLibrary, CredentialsNeverGoOutWithoutTls) {
    struct Case {
        const char* starttls;  // what the server does about STARTTLS
        std::string server;
        std::string expected;  // error text, empty when the mail goes out
    } cases[] = {
        {"none", "smtp://alice:s3cret@127.0.0.1:{port}",
         "mail server 127.0.0.1:{port} offers no STARTTLS; login not sent"},
        {"none", "smtp://alice@127.0.0.1:{port}",
         "mail server 127.0.0.1:{port} offers no STARTTLS; login not sent"},
        {"refuse", "smtp://alice:s3cret@127.0.0.1:{port}",
         "server refused STARTTLS: 454 4.7.0 TLS not available"},
        // A relay without login works as before, in the clear when it must.
        {"none", "127.0.0.1:{port}", ""},
        {"refuse", "smtp://127.0.0.1:{port}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.starttls) + " / " + c.server);
        ScriptedSmtpOptions options;
        options.starttls = c.starttls;
        ScriptedSmtp server;
        ASSERT_TRUE(server.start(options)) << server.error();
        Outcome out = send(call_with(with_port(c.server, server.port())));
        // A mail that went out keeps its connection for the next one.
        if (c.expected.empty()) {
            ASSERT_TRUE(server.wait_for_log("S: 250 2.0.0 queued", 1, 5s)) << server.log();
        } else {
            ASSERT_TRUE(server.wait_for_closed(1, 5s)) << server.log();
        }
        std::string log = server.log();
        expect_no_login(log);
        if (c.expected.empty()) {
            EXPECT_NE(out.result, 0) << out.error;
            EXPECT_NE(log.find("C: MAIL FROM:<watcher@example.com>"), std::string::npos) << log;
            EXPECT_NE(log.find("S: 250 2.0.0 queued"), std::string::npos) << log;
        } else {
            EXPECT_EQ(out.result, 0);
            EXPECT_EQ(out.error, with_port(c.expected, server.port()));
            EXPECT_EQ(log.find("C: MAIL"), std::string::npos) << log;
        }
        // The refusing server was asked; the one without STARTTLS was not.
        EXPECT_EQ(log.find("C: STARTTLS") != std::string::npos, std::string(c.starttls) == "refuse")
            << log;
    }
}

// The mail library in a child with a private mount namespace, where the
// system's certificate folder holds only the test CA.
Outcome send_trusting(const TestCa& ca, const std::string& server) {
    ProcessResult r =
        run_process({"unshare", "-m", "--propagation", "private", "sh", "-c",
                     "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"", ca.trust_dir(),
                     tool_path("send_mail"), server, "admin@example.com", "watcher@example.com",
                     "quorvale alert 192.0.2.7", "00:11:22:33:44:55 192.0.2.7"},
                    {}, 60s);
    Outcome out;
    EXPECT_TRUE(r.exited) << r.err;
    if (r.out == "sent\n" && r.exit_status == 0) {
        out.result = 1;
    } else {
        EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
        EXPECT_EQ(r.out.rfind("error ", 0), 0u) << r.out << r.err;
        out.error = r.out.substr(6, r.out.size() - 7);
    }
    return out;
}

TEST(MailLibrary, TlsForRealLogsInOnlyInsideAndVerifiesTheCertificate) {
    if (!running_as_root()) GTEST_SKIP() << "a private certificate store needs a mount namespace";
    TestCa ca;
    ASSERT_TRUE(ca.make()) << ca.error();
    const std::string login = "alice:s3cret@";
    struct Case {
        const char* what;
        std::string scheme;    // "smtp" (STARTTLS) or "smtps"
        std::string cert;      // which certificate the server shows
        std::string user;      // credentials in the URL
        std::string expected;  // error text, empty when the mail goes out
    } cases[] = {
        {"STARTTLS, CA-signed", "smtp", "good", login, ""},
        {"implicit TLS, CA-signed", "smtps", "good", login, ""},
        {"STARTTLS without login", "smtp", "good", "", ""},
        {"STARTTLS, self-signed", "smtp", "self", login,
         "certificate of mail server 127.0.0.1:{port} is not trusted"},
        {"implicit TLS, self-signed", "smtps", "self", login,
         "certificate of mail server 127.0.0.1:{port} is not trusted"},
        {"STARTTLS, another name", "smtp", "wrong", login,
         "certificate of mail server 127.0.0.1:{port} is for another name"},
        {"implicit TLS, another name", "smtps", "wrong", login,
         "certificate of mail server 127.0.0.1:{port} is for another name"},
        {"STARTTLS without login, self-signed", "smtp", "self", "",
         "certificate of mail server 127.0.0.1:{port} is not trusted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedSmtpOptions options;
        options.starttls = "offer";
        options.tls_cert = ca.cert(c.cert);
        options.tls_key = ca.key(c.cert);
        options.implicit_tls = c.scheme == "smtps";
        ScriptedSmtp server;
        ASSERT_TRUE(server.start(options)) << server.error();
        std::string url = c.scheme + "://" + c.user + "127.0.0.1:" + std::to_string(server.port());
        Outcome out = send_trusting(ca, url);
        ASSERT_TRUE(server.wait_for_closed(1, 5s)) << server.log();
        std::string log = server.log();
        size_t tls = log.find("== TLS started");
        if (c.expected.empty()) {
            EXPECT_NE(out.result, 0) << out.error;
            ASSERT_NE(tls, std::string::npos) << log;
            // Nothing but the greeting and the STARTTLS exchange before TLS.
            EXPECT_EQ(log.find("C: MAIL"), log.find("C: MAIL", tls)) << log;
            if (!c.user.empty()) {
                EXPECT_EQ(log.find("C: AUTH"), log.find("C: AUTH", tls)) << log;
                EXPECT_NE(log.find("S: 235"), std::string::npos) << log;
                // The login really went out, inside TLS: PLAIN or LOGIN.
                EXPECT_TRUE(log.find("AGFsaWNlAHMzY3JldA==", tls) != std::string::npos ||
                            log.find("C: czNjcmV0", tls) != std::string::npos)
                    << log;
                EXPECT_EQ(log.rfind(kPassword, tls), std::string::npos) << log;
            }
            EXPECT_NE(log.find("S: 250 2.0.0 queued"), std::string::npos) << log;
        } else {
            EXPECT_EQ(out.result, 0);
            EXPECT_EQ(out.error, with_port(c.expected, server.port()));
            // A certificate for another name passes the handshake: libcurl
            // checks the name after it, and then says nothing more.
            if (tls != std::string::npos) {
                EXPECT_EQ(log.find("C: ", tls), std::string::npos) << log;
            }
            expect_no_login(log);
            EXPECT_EQ(log.find("C: MAIL"), std::string::npos) << log;
        }
    }
}

// ---- what a real server asks of the dialogue -------------------------------

// Count of `text` in `log`.
size_t count_in(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
}

// A strict server refuses a single-label EHLO name ("EHLO vm"): the library
// says this host's fully qualified name, or the address literal of the
// local address the connection uses.
TEST(MailLibrary, EhloNameIsOneAStrictServerAccepts) {
    ScriptedSmtpOptions options;
    options.ehlo_needs_dot = true;
    ScriptedSmtp server;
    ASSERT_TRUE(server.start(options)) << server.error();
    Call call;
    call.server = "127.0.0.1:" + std::to_string(server.port());
    Outcome out = send(call);
    EXPECT_NE(out.result, 0) << out.error;
    ASSERT_TRUE(server.wait_for_log("S: 250 2.0.0 queued", 1, 5s)) << server.log();
    std::smatch m;
    const std::string log = server.log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex("C: EHLO ([^\n]*)\n"))) << log;
    EXPECT_TRUE(std::regex_match(m[1].str(),
                                 std::regex(R"(\[127\.0\.0\.1\]|[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+)")))
        << m[1];
    // The server's refusal, not any "504" in the message (a Message-ID may hold one).
    EXPECT_EQ(log.find("S: 504"), std::string::npos) << log;
}

// A burst goes over one connection: one greeting, one EHLO, one MAIL per
// mail; each mail arrives once.
TEST(MailLibrary, BurstGoesOverOneConnection) {
    ScriptedSmtp server;
    ASSERT_TRUE(server.start({})) << server.error();
    constexpr int kMails = 12;
    for (int i = 0; i < kMails; i++) {
        Call call;
        call.server = "127.0.0.1:" + std::to_string(server.port());
        call.subject = "alert " + std::to_string(i);
        Outcome out = send(call);
        ASSERT_NE(out.result, 0) << out.error;
    }
    ASSERT_TRUE(server.wait_for_log("S: 250 2.0.0 queued", kMails, 5s)) << server.log();
    const std::string log = server.log();
    EXPECT_EQ(count_in(log, "== connected"), 1u) << log;
    EXPECT_EQ(count_in(log, "C: EHLO"), 1u) << log;
    EXPECT_EQ(count_in(log, "C: MAIL FROM"), static_cast<size_t>(kMails)) << log;
    for (int i = 0; i < kMails; i++) {
        EXPECT_EQ(count_in(log, "C: Subject: alert " + std::to_string(i) + "\n"), 1u) << i;
    }
}

// A kept connection that the server closed while it was idle costs nothing:
// the next mail goes once over a new connection.
TEST(MailLibrary, KeptConnectionClosedByTheServerIsReplacedAndNothingLost) {
    ScriptedSmtpOptions options;
    options.idle_close_seconds = 0.5;
    ScriptedSmtp server;
    ASSERT_TRUE(server.start(options)) << server.error();
    Call call;
    call.server = "127.0.0.1:" + std::to_string(server.port());
    call.subject = "first";
    ASSERT_NE(send(call).result, 0);
    ASSERT_TRUE(server.wait_for_closed(1, 10s)) << server.log();
    call.subject = "second";
    Outcome out = send(call);
    EXPECT_NE(out.result, 0) << out.error;
    ASSERT_TRUE(server.wait_for_log("S: 250 2.0.0 queued", 2, 5s)) << server.log();
    const std::string log = server.log();
    EXPECT_EQ(count_in(log, "== connected"), 2u) << log;
    EXPECT_EQ(count_in(log, "C: Subject: first\n"), 1u) << log;
    EXPECT_EQ(count_in(log, "C: Subject: second\n"), 1u) << log;
}

// A connection lost once the end of the mail went out: the server may have
// taken it, so it is not sent again, and the error says it may have arrived.
TEST(MailLibrary, ConnectionLostAfterTheEndOfAMailIsNotSentTwice) {
    ScriptedSmtpOptions options;
    options.drop_after_data = 2;  // the second mail, on the kept connection
    ScriptedSmtp server;
    ASSERT_TRUE(server.start(options)) << server.error();
    Call call;
    call.server = "127.0.0.1:" + std::to_string(server.port());
    call.subject = "first";
    ASSERT_NE(send(call).result, 0);
    call.subject = "second";
    Outcome out = send(call);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.error,
              "mail server " + call.server + " hung up after the mail; may have been delivered");
    ASSERT_TRUE(server.wait_for_closed(1, 5s)) << server.log();
    const std::string log = server.log();
    EXPECT_EQ(count_in(log, "== connected"), 1u) << log;
    EXPECT_EQ(count_in(log, "C: Subject: second\n"), 1u) << log;
}

// A kept connection is closed with QUIT once no mail has followed for a few
// seconds, and when the program exits.
TEST(SlowMailLibrary, KeptConnectionIsClosedPolitelyWhenIdle) {
    ScriptedSmtp server;
    ASSERT_TRUE(server.start({})) << server.error();
    Call call;
    call.server = "127.0.0.1:" + std::to_string(server.port());
    ASSERT_NE(send(call).result, 0);
    // Waits out the library's idle time (5 s), with room to spare.
    ASSERT_TRUE(server.wait_for_closed(1, 20s)) << server.log();
    const std::string log = server.log();
    EXPECT_NE(log.find("C: QUIT\nS: 221 2.0.0 bye\n== closed\n"), std::string::npos) << log;
}

TEST(MailLibrary, KeptConnectionIsClosedPolitelyAtExit) {
    ScriptedSmtp server;
    ASSERT_TRUE(server.start({})) << server.error();
    const std::string where = "127.0.0.1:" + std::to_string(server.port());
    ProcessResult r = run_process(
        {tool_path("send_mail"), where, "admin@example.com", "watcher@example.com", "one", "body",
         where, "admin@example.com", "watcher@example.com", "two", "body"},
        {}, 30s);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << describe(r);
    EXPECT_EQ(r.out, "sent\nsent\n");
    // By the time the program has ended, its connection has said goodbye.
    const std::string log = server.log();
    EXPECT_EQ(count_in(log, "== connected"), 1u) << log;
    EXPECT_NE(log.find("C: QUIT\nS: 221 2.0.0 bye\n"), std::string::npos) << log;
}

// Every outcome is told as it happened: a refused message is a refusal with
// the server's reply, not a lost connection, and the connection stays for the
// next mail. A 421 refuses it too, and closes the connection: never "may
// have been delivered".
TEST(MailLibrary, RefusedMessageIsTheServersRefusal) {
    const struct {
        const char* reply;
        size_t connections;
    } cases[] = {
        {"554 5.7.1 message refused", 1},
        {"452 4.3.1 insufficient storage", 1},
        {"421 4.3.2 closing now", 2},
    };
    for (const auto& c : cases) {
        const std::string reply = c.reply;
        SCOPED_TRACE(reply);
        ScriptedSmtpOptions options;
        options.data_reply = reply;
        ScriptedSmtp server;
        ASSERT_TRUE(server.start(options)) << server.error();
        Call call;
        call.server = "127.0.0.1:" + std::to_string(server.port());
        for (int i = 0; i < 2; i++) {
            Outcome out = send(call);
            EXPECT_EQ(out.result, 0);
            EXPECT_EQ(out.error, "server refused the mail: " + reply);
        }
        const std::string log = server.log();
        EXPECT_EQ(count_in(log, "== connected"), c.connections) << log;
        EXPECT_EQ(count_in(log, "S: " + reply), 2u) << log;
    }
}

// A greeting begun ("220-") and never ended names the step, as every other
// stall does.
TEST(SlowMailLibrary, UnfinishedGreetingNamesItsStep) {
    ScriptedSmtpOptions options;
    options.greeting_unfinished = true;
    ScriptedSmtp server;
    ASSERT_TRUE(server.start(options)) << server.error();
    Call call;
    call.server = "127.0.0.1:" + std::to_string(server.port());
    Outcome out = send(call);
    EXPECT_EQ(out.result, 0);
    EXPECT_EQ(out.error,
              "mail server " + call.server + " stopped answering at the greeting after 10 s");
}

// A stall on a connection kept from the mail before names the step the
// server left unanswered; one after the whole message says the mail may have
// arrived. Either way the connection is closed, so that a late reply cannot
// meet the next mail.
TEST(SlowMailLibrary, StallOnAKeptConnectionIsToldAsItHappened) {
    const struct {
        const char* stall_at;
        const char* said;
    } cases[] = {
        {"MAIL", " stopped answering at MAIL FROM after 30 s"},
        {".", ": no reply to the mail in 30 s; may have been delivered"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stall_at);
        ScriptedSmtpOptions options;
        options.stall_at = c.stall_at;
        options.stall_from = 2;
        ScriptedSmtp server;
        ASSERT_TRUE(server.start(options)) << server.error();
        Call call;
        call.server = "127.0.0.1:" + std::to_string(server.port());
        ASSERT_NE(send(call).result, 0);
        auto start = std::chrono::steady_clock::now();
        Outcome out = send(call);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(out.error, "mail server " + call.server + c.said);
        EXPECT_LT(took, 40s);
        // Closed by the library, not by the server's own time-out (60 s).
        EXPECT_TRUE(server.wait_for_closed(1, 10s)) << server.log();
        EXPECT_EQ(count_in(server.log(), "== connected"), 1u) << server.log();
    }
}

// libcurl says QUIT at exit through an inner handle that keeps the 30-second
// limit of the deliveries; a server slow to answer it must not hold the exit.
TEST(MailLibrary, SlowQuitDoesNotHoldTheExit) {
    ScriptedSmtpOptions options;
    options.quit_delay_seconds = 40;
    ScriptedSmtp server;
    ASSERT_TRUE(server.start(options)) << server.error();
    const std::string where = "127.0.0.1:" + std::to_string(server.port());
    auto start = std::chrono::steady_clock::now();
    ProcessResult r = run_process(
        {tool_path("send_mail"), where, "admin@example.com", "watcher@example.com", "one", "body"},
        {}, 60s);
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.exited && r.exit_status == 0) << describe(r);
    EXPECT_EQ(r.out, "sent\n");
    EXPECT_TRUE(server.wait_for_log("== holding the QUIT reply", 1, 5s)) << server.log();
    // The library waits 2 s for the reply; the old wait was 30 s.
    EXPECT_LT(took, 15s);
}

// A resolver that never answers and a host name it does not know: the EHLO
// name's look-up spends from the call's own limits, so the call still ends
// within the documented 31 s, and the name falls back to the address
// literal, which a strict server takes. Everything runs in a namespace of the
// test's own: its loopback holds the silent name server, its mount namespace
// the resolver's files, its UTS namespace the host name.
TEST(SlowMailLibrary, SilentResolverStaysWithinTheTimeLimit) {
    const std::string why = NetNamespace::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    NetNamespace ns;
    ASSERT_TRUE(ns.ok()) << ns.error();
    TempDir dir;
    ASSERT_TRUE(write_file(dir.file("resolv.conf"), "nameserver 127.0.0.1\n"));
    ASSERT_TRUE(write_file(dir.file("hosts"), "127.0.0.1 localhost\n"));
    ASSERT_TRUE(write_file(dir.file("nsswitch.conf"), "hosts: files dns\n"));
    const std::string script =
        "set -e\n"
        "mount --bind \"$D/resolv.conf\" /etc/resolv.conf\n"
        "mount --bind \"$D/hosts\" /etc/hosts\n"
        "mount --bind \"$D/nsswitch.conf\" /etc/nsswitch.conf\n"
        "hostname quorvale-probe\n"
        // Takes every query, answers none.
        "python3 -c 'import socket,time; s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM); "
        "s.bind((\"127.0.0.1\",53)); time.sleep(120)' & dns=$!\n"
        "python3 -I \"$SERVER\" --host 127.0.0.1 --log \"$D/smtp.log\" --starttls none "
        "--ehlo-needs-dot --stall-at . > \"$D/port\" & smtp=$!\n"
        "while [ ! -s \"$D/port\" ]; do sleep 0.1; done\n"
        "read word port < \"$D/port\"\n"
        "start=$(date +%s%N)\n"
        "\"$SEND\" \"127.0.0.1:$port\" admin@example.com watcher@example.com subject body || true\n"
        "echo took $(( ($(date +%s%N) - start) / 1000000 ))\n"
        "kill $dns $smtp\n";
    ProcessOptions options;
    options.env = {"D=" + dir.path(),
                   "SERVER=" + std::string(QUORVALE_TEST_SOURCE_DIR) + "/support/scripted_smtp.py",
                   "SEND=" + tool_path("send_mail")};
    ProcessResult r =
        run_process(ns.wrap({"unshare", "-m", "-u", "sh", "-c", script}), options, 90s);
    ASSERT_TRUE(r.exited && r.exit_status == 0) << describe(r);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.out, m,
                                 std::regex("error mail server 127\\.0\\.0\\.1:[0-9]+: no reply to "
                                            "the mail in 30 s; may have been delivered\n"
                                            "took ([0-9]+)\n")))
        << describe(r);
    // Documented: about 31 s, whatever the resolver does (it was 40 s).
    EXPECT_LT(std::stoi(m[1]), 36000) << r.out;
    const std::string log = read_file(dir.file("smtp.log"));
    EXPECT_NE(log.find("C: EHLO [127.0.0.1]\nS: 250-"), std::string::npos) << log;
}

// A server that offers STARTTLS with the test CA's certificate for 127.0.0.1.
ScriptedSmtpOptions starttls_with(const TestCa& ca) {
    ScriptedSmtpOptions options;
    options.starttls = "offer";
    options.tls_cert = ca.cert("good");
    options.tls_key = ca.key("good");
    return options;
}

// A refused login pauses that server as a time-out does: the next call
// within the minute fails at once, with a text that says why and when; the
// server hears no second login. Another server is not affected.
TEST(MailLibrary, RefusedLoginIsNotTriedAgainForAMinute) {
    if (!running_as_root()) GTEST_SKIP() << "a private certificate store needs a mount namespace";
    TestCa ca;
    ASSERT_TRUE(ca.make()) << ca.error();
    ScriptedSmtpOptions refusing = starttls_with(ca);
    refusing.refuse_login = true;
    ScriptedSmtp wrong_password;
    ASSERT_TRUE(wrong_password.start(refusing)) << wrong_password.error();
    ScriptedSmtpOptions accepting = refusing;
    accepting.refuse_login = false;
    ScriptedSmtp other;
    ASSERT_TRUE(other.start(accepting)) << other.error();

    const std::string refused =
        "smtp://alice:wrong@127.0.0.1:" + std::to_string(wrong_password.port());
    const std::string fine = "smtp://alice:s3cret@127.0.0.1:" + std::to_string(other.port());
    std::vector<std::string> argv = {"unshare",
                                     "-m",
                                     "--propagation",
                                     "private",
                                     "sh",
                                     "-c",
                                     "mount --bind \"$0\" /etc/ssl/certs && exec \"$@\"",
                                     ca.trust_dir(),
                                     tool_path("send_mail")};
    for (const std::string& server : {refused, refused, fine}) {
        argv.insert(argv.end(), {server, "admin@example.com", "watcher@example.com", "alert", "b"});
    }
    ProcessResult r = run_process(argv, {}, 60s);
    ASSERT_TRUE(r.exited) << describe(r);
    const std::string where = "127.0.0.1:" + std::to_string(wrong_password.port());
    // How many seconds ago is the machine's business; the rest is fixed.
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("error server refused login: 535 5\\.7\\.8 Error: authentication failed\n"
                          "error mail server " +
                          std::regex_replace(where, std::regex("\\."), "\\.") +
                          " refused the login [0-9]+ s ago; not tried again before 60 s\n"
                          "sent\n")))
        << describe(r);
    const std::string log = wrong_password.log();
    EXPECT_EQ(count_in(log, "C: AUTH"), 1u) << log;
    EXPECT_EQ(count_in(log, "== connected"), 1u) << log;
}

// The login takes one round trip: the credentials go with AUTH itself.
TEST(MailLibrary, LoginGoesInOneRoundTrip) {
    if (!running_as_root()) GTEST_SKIP() << "a private certificate store needs a mount namespace";
    TestCa ca;
    ASSERT_TRUE(ca.make()) << ca.error();
    ScriptedSmtpOptions options = starttls_with(ca);
    options.require_login = true;
    ScriptedSmtp server;
    ASSERT_TRUE(server.start(options)) << server.error();
    Outcome out =
        send_trusting(ca, "smtp://alice:s3cret@127.0.0.1:" + std::to_string(server.port()));
    EXPECT_NE(out.result, 0) << out.error;
    const std::string log = server.log();
    EXPECT_NE(log.find("C: AUTH PLAIN AGFsaWNlAHMzY3JldA==\nS: 235"), std::string::npos) << log;
    EXPECT_EQ(log.find("S: 334"), std::string::npos) << log;
}

}  // namespace
