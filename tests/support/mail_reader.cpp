/*
 * Parses raw mail text for test assertions, assuming CR LF line ends throughout. parse_part splits
 * header fields from the body and unfolds them; multipart_parts cuts a body at its boundary lines
 * and runs each piece through parse_part; decoded_text and decode_header undo base64 and RFC 2047
 * encoding; body_text trims closing line ends.
 */
#include "mail_reader.h"

#include <gtest/gtest.h>

#include <cctype>

std::string lower(std::string s) {
    // Cast to unsigned char because tolower is undefined for negative char values.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Six bits come in per digit and a byte goes out whenever eight are waiting; leftover bits are
// dropped. For "TWE=": T(19) and W(22) give 12 bits, emitting 77 ('M'); E(4) brings 10 bits,
// emitting 0x61 ('a'); '=' is skipped, so the result is "Ma".
std::string base64_decode(const std::string& text) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        int d;
        if (c >= 'A' && c <= 'Z')
            d = c - 'A';
        else if (c >= 'a' && c <= 'z')
            d = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            d = c - '0' + 52;
        else if (c == '+')
            d = 62;
        else if (c == '/')
            d = 63;
        else
            continue;  // line ends, padding
        value = value << 6 | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(value >> bits & 0xFF);
        }
    }
    return out;
}

// The blanks between two adjacent words vanish, as the RFC says.
std::string decode_header(const std::string& value) {
    std::string out, pending_blank;
    size_t pos = 0;
    bool after_word = false;
    while (pos < value.size()) {
        // A word needs "=?", two further '?' and a closing "?=" in that order; if any is missing,
        // the rest of the value is copied unchanged.
        size_t start = value.find("=?", pos);
        size_t q1 = start == std::string::npos ? std::string::npos : value.find('?', start + 2);
        size_t q2 = q1 == std::string::npos ? std::string::npos : value.find('?', q1 + 1);
        size_t end = q2 == std::string::npos ? std::string::npos : value.find("?=", q2 + 1);
        if (end == std::string::npos) {
            out += value.substr(pos);
            break;
        }
        std::string between = value.substr(pos, start - pos);
        // Text before the first word, or text with anything but blanks, is kept; only pure blanks
        // between two words are dropped.
        if (!(after_word && between.find_first_not_of(" \t") == std::string::npos)) out += between;
        // The letter after the charset; anything other than B is decoded as Q.
        char encoding = static_cast<char>(toupper(value[q1 + 1]));
        std::string data = value.substr(q2 + 1, end - q2 - 1);
        if (encoding == 'B') {
            out += base64_decode(data);
        } else {
            for (size_t i = 0; i < data.size(); i++) {
                if (data[i] == '_')
                    out += ' ';
                else if (data[i] == '=' && i + 2 < data.size()) {
                    out += static_cast<char>(std::stoi(data.substr(i + 1, 2), nullptr, 16));
                    i += 2;
                } else
                    out += data[i];
            }
        }
        // after_word is never reset, so blanks between any later words are also dropped.
        pos = end + 2;
        after_word = true;
    }
    return out;
}

MailPart parse_part(const std::string& text) {
    MailPart part;
    // With no empty line, the whole text counts as header and the body is empty.
    size_t split = text.find("\r\n\r\n");
    std::string head = text.substr(0, split);
    part.body = split == std::string::npos ? "" : text.substr(split + 4);
    std::string current;
    auto flush = [&] {
        if (current.empty()) return;
        size_t colon = current.find(':');
        std::string name = lower(current.substr(0, colon));
        std::string value = colon == std::string::npos ? "" : current.substr(colon + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        part.names.push_back(name);
        if (!part.headers.count(name)) part.headers[name] = value;
        current.clear();
    };
    size_t pos = 0;
    // The <= visits a last line that has no CR LF, and an empty head as well; pos then passes size
    // by two and the loop ends.
    while (pos <= head.size()) {
        size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            current += line;  // folded: the CR LF goes, the blank stays
        } else {
            flush();
            current = line;
        }
        pos = end + 2;
    }
    flush();
    return part;
}

// The parts of a multipart body, by the boundary parameter of its header.
std::vector<MailPart> multipart_parts(const MailPart& message) {
    std::string type = message.headers.at("content-type");
    size_t b = type.find("boundary=\"");
    EXPECT_NE(b, std::string::npos) << type;
    if (b == std::string::npos) return {};
    // `boundary="` is ten characters long, so boundary="xyz" yields the delimiter "--xyz".
    std::string boundary = "--" + type.substr(b + 10, type.find('"', b + 10) - b - 10);
    std::vector<MailPart> parts;
    // A leading CR LF lets a delimiter at the very start of the body match the same CR LF +
    // delimiter search used for later ones.
    std::string body = "\r\n" + message.body;
    size_t pos = body.find("\r\n" + boundary);
    while (pos != std::string::npos) {
        size_t start = pos + 2 + boundary.size();
        // A delimiter followed by "--" is the closing one and ends the parts.
        if (body.compare(start, 2, "--") == 0) break;
        // Skips the remainder of the delimiter line, so the part starts on the next line.
        start = body.find("\r\n", start) + 2;
        size_t next = body.find("\r\n" + boundary, start);
        parts.push_back(parse_part(body.substr(start, next - start)));
        pos = next;
    }
    return parts;
}

// A text part's content, its transfer encoding undone.
std::string decoded_text(const MailPart& part) {
    auto it = part.headers.find("content-transfer-encoding");
    if (it != part.headers.end() && lower(it->second) == "base64") {
        return base64_decode(part.body);
    }
    return part.body;
}

// Strips any run of trailing CR and LF characters, not just a single line end.
std::string body_text(const MailPart& part) {
    std::string body = part.body;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
    return body;
}
