/*
 * Checks and normalises one mail address. It splits at the last '@' and requires a plain-ASCII
 * dot-atom local part of at most 64 characters. The domain is either a bracketed IPv4 or IPv6:
 * literal parsed by inet_pton, or a host name, a non-ASCII one converted with libidn2 first. The
 * rebuilt address must fit 254 characters, and each failure sets an error text from fit_error that
 * names the role and quotes the address.
 */
#include "address.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <cstring>

#include "error_text.h"

namespace bsmtp {

namespace {

// RFC 5321 limits: local part, domain, and the path as a whole.
constexpr size_t kMaxLocalPart = 64;
constexpr size_t kMaxDomain = 253;
// 254 leaves room for the two angle brackets of a 256-octet SMTP path.
constexpr size_t kMaxAddress = 254;

bool is_atext(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

bool is_dot_atom(const std::string& s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '.') {
            // s[i + 1] always exists here, since the last character is not a dot; "a..b" fails,
            // "a.b" passes.
            if (s[i + 1] == '.') return false;
        } else if (!is_atext(s[i])) {
            return false;
        }
    }
    return true;
}

// Host names: labels of letters, digits and inner hyphens, no trailing dot.
bool is_host_name(const std::string& s) {
    if (s.empty() || s.size() > kMaxDomain) return false;
    size_t start = 0;
    for (;;) {
        size_t end = s.find('.', start);
        if (end == std::string::npos) end = s.size();
        size_t len = end - start;
        // An empty label catches a leading, doubled or trailing dot: "example.com." ends in an
        // empty label and fails.
        if (len == 0 || len > 63 || s[start] == '-' || s[end - 1] == '-') return false;
        for (size_t i = start; i < end; i++) {
            char c = s[i];
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-';
            if (!ok) return false;
        }
        if (end == s.size()) return true;
        start = end + 1;
    }
}

bool is_address_literal(const std::string& s) {
    if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
    // "[IPv6:2001:db8::1]" leaves "IPv6:2001:db8::1"; the prefix matches in any case, and without
    // it only a dotted IPv4 address passes.
    std::string inner = s.substr(1, s.size() - 2);
    unsigned char buf[sizeof(struct in6_addr)];
    if (strncasecmp(inner.c_str(), "IPv6:", 5) == 0)
        return inet_pton(AF_INET6, inner.c_str() + 5, buf) == 1;
    return inet_pton(AF_INET, inner.c_str(), buf) == 1;
}

bool is_ascii(const std::string& s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

bool checked_address(const std::string& address, const char* role, std::string& out,
                     std::string& error) {
    const std::string r = role;
    // The last '@' leaves none in the domain; an '@' left in the local part fails the dot-atom
    // check.
    size_t at = address.rfind('@');
    if (at == std::string::npos) {
        error = fit_error(r + " address has no @domain: ", address);
        return false;
    }
    std::string local = address.substr(0, at);
    std::string domain = address.substr(at + 1);
    // Without SMTPUTF8, which this library does not speak, the local part is ASCII.
    if (!is_ascii(local)) {
        error = fit_error("non-ASCII local part in " + r + " address: ", address);
        return false;
    }
    if (local.size() > kMaxLocalPart || !is_dot_atom(local)) {
        error = fit_error("bad local part in " + r + " address: ", address);
        return false;
    }
    // An empty domain goes on to is_host_name, which rejects it.
    if (!domain.empty() && domain.front() == '[') {
        if (!is_address_literal(domain)) {
            error = fit_error("bad domain in " + r + " address: ", address);
            return false;
        }
    } else if (!is_ascii(domain)) {
        char* ascii = nullptr;
        // Converted with NFC normalisation and non-transitional mapping; the result is allocated
        // by libidn2 and released with idn2_free.
        int rc = idn2_to_ascii_8z(domain.c_str(), &ascii, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
        if (rc != IDN2_OK || ascii == nullptr) {
            idn2_free(ascii);
            error = fit_error("unusable IDN domain in " + r + " address: ", address);
            return false;
        }
        domain = ascii;
        idn2_free(ascii);
        // The ASCII form is what is sent, so the length and label rules apply to it.
        if (!is_host_name(domain)) {
            error = fit_error("bad domain in " + r + " address: ", address);
            return false;
        }
    } else if (!is_host_name(domain)) {
        error = fit_error("bad domain in " + r + " address: ", address);
        return false;
    }
    out = local + "@" + domain;
    // Checked on the rebuilt form: punycode can make a short written domain too long.
    if (out.size() > kMaxAddress) {
        error = fit_error("bad " + r + " address: ", address);
        return false;
    }
    return true;
}

}  // namespace bsmtp
