/*
 * Builds the outgoing message as one string with CR LF line ends. Header fields come first: date,
 * sender, a folded To list, Subject, and a Message-ID made from the time, process id, random hex
 * and the sender's domain. With no attachments, the text part's own Content-Type and encoding
 * fields close the header block. With attachments, the message becomes multipart/mixed, with the
 * text as the first part and each attachment base64-encoded after it. Line ends, base64 and
 * encoded words come from text_codec.
 */
#include "message.h"

#include <unistd.h>

#include <cstdio>
#include <random>

#include "text_codec.h"

namespace bsmtp {

namespace {

// Longest line that SMTP must carry, without its CR LF.
constexpr size_t kMaxLine = 998;

// Each draw from std::random_device gives up to eight digits, four bits at a time from the low
// end, until `digits` are made.
std::string random_hex(size_t digits) {
    static const char hex[] = "0123456789abcdef";
    std::random_device rd;
    std::string out;
    while (out.size() < digits) {
        unsigned v = rd();
        for (int k = 0; k < 8 && out.size() < digits; k++, v >>= 4) out += hex[v & 15];
    }
    return out;
}

// RFC 5322 date in local time; names fixed in English whatever the locale.
std::string date_text(std::time_t now) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm t {};
    localtime_r(&now, &t);
    // tm_gmtoff is seconds east of UTC; taken as minutes, it prints as hours and minutes. Example:
    // -19800 s gives -330 min, printed as "-0530".
    long offset = t.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    char buf[64];
    // The % 7 and % 12 keep the indexes inside the name tables.
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[t.tm_wday % 7],
             t.tm_mday, months[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec,
             sign, offset / 60, offset % 60);
    return buf;
}

// The right-hand side of the Message-ID: the sender's domain, a host name or
// an address literal, as the address check let it through.
std::string id_domain(const std::string& sender) {
    // With no '@', rfind gives npos, npos + 1 wraps to 0, and the whole text is used.
    return sender.substr(sender.rfind('@') + 1);
}

bool is_plain_header_text(const std::string& s) {
    // Text over 900 bytes, text containing "=?", control bytes other than tab, DEL, and non-ASCII
    // bytes all send the subject to encoded_words.
    if (s.size() > 900 || s.find("=?") != std::string::npos) return false;
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if ((u < 0x20 && c != '\t') || u >= 0x7F) return false;
    }
    return true;
}

std::string subject_header(const std::string& subject) {
    // An empty subject still gets its header field.
    if (subject.empty()) return "Subject:\r\n";
    if (is_plain_header_text(subject)) return "Subject: " + subject + "\r\n";
    return "Subject: " + encoded_words(subject) + "\r\n";
}

// "To: a, b, ..." folded so that lines stay short.
std::string to_header(const std::vector<std::string>& recipients) {
    // line counts the characters on the current output line. An address goes onto a new folded
    // line (CR LF and one space) when a blank plus the address would pass 78. Example: with 70
    // characters used, a 9-character item gives 80, so it folds and line becomes 1 + 9. The first
    // address never folds, however long.
    std::string out = "To: ";
    size_t line = out.size();
    for (size_t i = 0; i < recipients.size(); i++) {
        std::string item = recipients[i] + (i + 1 < recipients.size() ? "," : "");
        if (i > 0) {
            if (line + 1 + item.size() > 78) {
                out += "\r\n ";
                line = 1;
            } else {
                out += ' ';
                line++;
            }
        }
        out += item;
        line += item.size();
    }
    return out + "\r\n";
}

// 7bit when the text is short-lined ASCII, otherwise base64.
void text_part(const std::string& body, std::string& headers, std::string& content) {
    // The scan walks the CR LF text: LF resets the line count, and CR and tab are allowed. Any
    // byte at or above 0x80, any other control byte, DEL, or a line longer than kMaxLine switches
    // the whole text to base64.
    std::string lines = crlf_lines(body);
    bool plain = true;
    size_t line = 0;
    for (char c : lines) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '\n') {
            line = 0;
            continue;
        }
        if (u >= 0x80 || (u < 0x20 && c != '\t' && c != '\r') || u == 0x7F || ++line > kMaxLine) {
            plain = false;
            break;
        }
    }
    headers = "Content-Type: text/plain; charset=UTF-8\r\n";
    if (plain) {
        headers += "Content-Transfer-Encoding: 7bit\r\n";
        content = lines;
    } else {
        headers += "Content-Transfer-Encoding: base64\r\n";
        content = base64(lines, 76);
    }
}

// filename="x" for plain names, RFC 2231 filename*=UTF-8''... for the rest.
std::string filename_parameter(const std::string& name) {
    // A quoted name must be 1 to 199 bytes of printable ASCII without a quote or backslash; an
    // empty name takes the RFC 2231 form and yields "filename*=UTF-8''".
    bool plain = !name.empty() && name.size() < 200;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F || c == '"' || c == '\\') plain = false;
    }
    if (plain) return "filename=\"" + name + "\"";
    static const char hex[] = "0123456789ABCDEF";
    std::string out = "filename*=UTF-8''";
    // Every byte except letters, digits, '.', '-' and '_' becomes %XX in uppercase hex, e.g. a
    // space becomes %20.
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(c);
        bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
                    c == '.' || c == '-' || c == '_';
        if (keep) {
            out += c;
        } else {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        }
    }
    return out;
}

}  // namespace

// `now` serves both the Date field and the Message-ID, so both carry the same second.
std::string compose_message(const MailContent& mail, std::time_t now) {
    std::string m;
    m += "Date: " + date_text(now) + "\r\n";
    m += "From: " + mail.sender + "\r\n";
    m += to_header(mail.recipients);
    m += subject_header(mail.subject);
    m += "Message-ID: <" + std::to_string(now) + "." + std::to_string(getpid()) + "." +
         random_hex(16) + "@" + id_domain(mail.sender) + ">\r\n";
    // Keeps vacation responders and other robots from answering (RFC 3834).
    m += "Auto-Submitted: auto-generated\r\n";
    m += "MIME-Version: 1.0\r\n";

    std::string part_headers, part_content;
    text_part(mail.body, part_headers, part_content);
    // Without attachments, the text part's fields join the message header directly, then the blank
    // line and the text.
    if (mail.attachments.empty()) {
        return m + part_headers + "\r\n" + part_content;
    }

    // "=_" never occurs in base64, and the 7bit text is checked for it.
    std::string boundary;
    // Only the text part needs checking; with 24 random digits a second draw is rare.
    do {
        boundary = "=_quorvale_" + random_hex(24);
    } while (part_content.find(boundary) != std::string::npos);
    // The blank line ends the message header; the preamble line comes before the first delimiter.
    m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    m += "This is a message in MIME format.\r\n";
    // The text part always ends in CR LF, and non-empty base64 does too, so every delimiter begins
    // a line.
    m += "--" + boundary + "\r\n" + part_headers + "\r\n" + part_content;
    for (const Attachment& a : mail.attachments) {
        m += "--" + boundary + "\r\n";
        m += "Content-Type: application/octet-stream\r\n";
        m += "Content-Disposition: attachment; " + filename_parameter(a.name) + "\r\n";
        m += "Content-Transfer-Encoding: base64\r\n\r\n";
        m += base64(a.data, 76);
    }
    // The closing delimiter carries the trailing "--".
    m += "--" + boundary + "--\r\n";
    return m;
}

}  // namespace bsmtp
