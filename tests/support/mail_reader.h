// Reading a mail as an SMTP server received it: its header fields, its body,
// the parts of a multipart body, RFC 2047 words and base64 undone.
#pragma once

#include <map>
#include <string>
#include <vector>

// A message, or one part of a multipart body.
struct MailPart {
    std::map<std::string, std::string> headers;  // lower-case names, unfolded values
    std::vector<std::string> names;              // header names in order
    std::string body;
};

// Splits `text` at its first empty line; folded header lines are joined (the
// CR LF goes, the blank stays), the first field of a name wins.
MailPart parse_part(const std::string& text);

// The parts of a multipart body, by the boundary parameter of its
// Content-Type; a failed expectation when there is none.
std::vector<MailPart> multipart_parts(const MailPart& message);

// A text part's content, its transfer encoding undone.
std::string decoded_text(const MailPart& part);

// The body without the line ends that close it.
std::string body_text(const MailPart& part);

// RFC 2047 words (B and Q, any charset taken as UTF-8) in a header value
// decoded; the blanks between two adjacent words vanish.
std::string decode_header(const std::string& value);

std::string base64_decode(const std::string& text);
std::string lower(std::string s);
