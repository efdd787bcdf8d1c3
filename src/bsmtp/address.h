// Mail addresses as SMTP and the message headers may carry them.
#pragma once

#include <string>

namespace bsmtp {

// Checks `address` (already without "<...>" and blanks) as local@domain: the
// local part a dot-atom of ASCII characters, the domain host names of letters,
// digits and hyphens, or an address literal ([192.0.2.1], [IPv6:2001:db8::1]).
// A domain outside ASCII is converted to its ASCII (punycode) form. On success
// `out` holds the address to send; otherwise false with an error text that
// names the `role` ("recipient" or "sender").
bool checked_address(const std::string& address, const char* role, std::string& out,
                     std::string& error);

}  // namespace bsmtp
