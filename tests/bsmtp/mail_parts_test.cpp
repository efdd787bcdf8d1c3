// The mail library's parts that need no socket: error texts, addresses, the
// message, the EHLO name. Linked from the library's objects, so that what
// BSendMail hides can be called directly.
#include <gtest/gtest.h>

#include <string>

#include "address.h"
#include "ehlo_name.h"
#include "error_text.h"
#include "mail_reader.h"
#include "message.h"
#include "text_codec.h"

namespace {

using namespace bsmtp;

// The point of a text is its reason and its figures: the host gives way.
TEST(ErrorText, KeepsTheReasonAndShortensTheMiddle) {
    // Longer than the room its suffix leaves, so only its first 12 characters are kept before
    // "...".
    const std::string long_host = "mail-relay-01.branch-office.example.org:2525";
    const struct {
        std::string prefix, middle, suffix, expected;
    } cases[] = {
        {"mail server ", "192.168.100.200:45969",
         " refused the login 21 s ago; not tried again before 60 s",
         "mail server 192.168.100... refused the login 21 s ago; not tried again before 60 s"},
        {"mail server ", long_host, ": no reply to the mail in 30 s; may have been delivered",
         "mail server mail-relay-0...: no reply to the mail in 30 s; may have been delivered"},
        {"mail server host not found: ", "mx.example.org", "",
         "mail server host not found: mx.example.org"},
        // Only a reply too long for the room is cut, at its end.
        {"server refused the mail: ", std::string(100, 'x'), "",
         "server refused the mail: " + std::string(54, 'x') + "..."},
        // Bytes outside printable ASCII never reach a console.
        {"bad sender address: ", "w\x1b[2J\xc3\xa9@example.org", "",
         "bad sender address: w?[2J??@example.org"},
    };
    // Each case that is cut comes to 82 characters, e.g. 25 for the prefix, plus 54 x's, plus 3
    // for "...".
    for (const auto& c : cases) {
        // Failures are labelled with the expected text, since several cases share a prefix.
        SCOPED_TRACE(c.expected);
        const std::string text = fit_error(c.prefix, c.middle, c.suffix);
        EXPECT_EQ(text, c.expected);
        // The bound is checked for every case, including the ones that are not cut.
        EXPECT_LE(text.size(), kMaxErrorText);
    }
}

TEST(Address, CheckedAsLocalAtDomain) {
    const struct {
        const char* address;
        bool ok;
        // Holds the normalised address when ok is true, else the error text.
        const char* out_or_error;
    } cases[] = {
        {"admin@example.com", true, "admin@example.com"},
        {"first.last+tag@sub.example.org", true, "first.last+tag@sub.example.org"},
        {"noc@[192.0.2.1]", true, "noc@[192.0.2.1]"},
        {"noc@[IPv6:2001:db8::1]", true, "noc@[IPv6:2001:db8::1]"},
        {"admin@b\xc3\xbc"
         "cher.example",
         true, "admin@xn--bcher-kva.example"},
        {"watcher", false, "recipient address has no @domain: watcher"},
        {"a..b@example.com", false, "bad local part in recipient address: a..b@example.com"},
        {"w@example.com.", false, "bad domain in recipient address: w@example.com."},
        {"w@-bad.example", false, "bad domain in recipient address: w@-bad.example"},
        {"j\xc3\xb6rg@example.com", false,
         "non-ASCII local part in recipient address: j??rg@example.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        std::string out, error;
        // The error is printed whenever the verdict is not the expected one.
        EXPECT_EQ(checked_address(c.address, "recipient", out, error), c.ok) << error;
        // One column serves both outcomes; a non-ASCII domain comes back in its xn-- form, while a
        // non-ASCII local part is refused with one '?' per byte.
        EXPECT_EQ(c.ok ? out : error, c.out_or_error);
    }
}

TEST(Message, HeadersAndBodyAsTheServerGetsThem) {
    MailContent mail;
    mail.sender = "watcher@example.org";
    mail.recipients = {"ops@example.org", "noc@example.org"};
    mail.subject = "Unregistered station 10.0.0.7";
    mail.body = "02:00:5E:00:0A:01 10.0.0.7";
    // The second argument sets the Date header; 0 gives the epoch, as the date check below
    // expects.
    const std::string message = compose_message(mail, 0);
    // Only the first line end is checked: the first LF must follow straight after a CR.
    EXPECT_EQ(message.find('\n'), message.find("\r\n") + 1) << "CR LF line ends";
    // Headers are looked up by lower-case name.
    MailPart part = parse_part(message);
    EXPECT_EQ(part.headers["from"], "watcher@example.org");
    // Several recipients are joined with ", ".
    EXPECT_EQ(part.headers["to"], "ops@example.org, noc@example.org");
    EXPECT_EQ(part.headers["subject"], "Unregistered station 10.0.0.7");
    EXPECT_EQ(part.headers["date"], "Thu, 01 Jan 1970 00:00:00 +0000");
    EXPECT_EQ(part.headers["auto-submitted"], "auto-generated");
    EXPECT_NE(part.headers["message-id"].find("@example.org>"), std::string::npos);
    // Compare decoded_text below, whose result keeps a trailing CR LF.
    EXPECT_EQ(body_text(part), "02:00:5E:00:0A:01 10.0.0.7");

    // Japanese, as the operator's settings file has it: encoded words, base64.
    mail.subject = to_utf8("\x95\x73\x90\xb3\x8b\x40\x8a\xed");  // 不正機器 in code page 932
    // The body is converted the same way, so it too is non-ASCII.
    mail.body = to_utf8("\x95\x73\x90\xb3 10.0.0.7");
    part = parse_part(compose_message(mail, 0));
    // The whole subject goes into one UTF-8 base64 encoded word.
    EXPECT_EQ(part.headers["subject"], "=?UTF-8?B?5LiN5q2j5qmf5Zmo?=");
    EXPECT_EQ(decode_header(part.headers["subject"]),
              "\xe4\xb8\x8d\xe6\xad\xa3\xe6\xa9\x9f\xe5\x99\xa8");
    EXPECT_EQ(part.headers["content-transfer-encoding"], "base64");
    EXPECT_EQ(decoded_text(part), "\xe4\xb8\x8d\xe6\xad\xa3 10.0.0.7\r\n");
}

// The canonical name is chosen when qualified, then the host name; "localhost" or a name with '_'
// falls back to the literal, and empty inputs give an empty result.
TEST(EhloName, AQualifiedNameFirstThenTheAddressLiteral) {
    const struct {
        const char* canonical;
        const char* host;
        const char* literal;
        const char* chosen;
    } cases[] = {
        {"watch.example.org", "watch", "[192.0.2.5]", "watch.example.org"},
        {"watch", "watch.example.org", "[192.0.2.5]", "watch.example.org"},
        {"", "watch", "[192.0.2.5]", "[192.0.2.5]"},
        {"localhost", "vm", "[IPv6:2001:db8::5]", "[IPv6:2001:db8::5]"},
        {"bad_name.example.org", "vm", "[192.0.2.5]", "[192.0.2.5]"},
        {"", "vm", "", ""},
    };
    for (const auto& c : cases) {
        // Failures are labelled with the expected choice.
        SCOPED_TRACE(c.chosen);
        EXPECT_EQ(choose_ehlo_name(c.canonical, c.host, c.literal), c.chosen);
    }
}

}  // namespace
