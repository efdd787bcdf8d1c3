// The name this host gives in EHLO.
#pragma once

#include <chrono>
#include <string>

#include "mail_server.h"

namespace bsmtp {

// A name looked up stays good this long: the look-up costs at most once an
// hour, however many connections are made.
constexpr long kEhloNameKeptSeconds = 3600;

// This host's name as EHLO gives it (RFC 5321 4.1.4), out of what was found:
// the resolver's canonical name where it is a host name with a dot in it,
// else the host's own name where it has one, else the address literal.
// Empty when none serves (libcurl then says its own).
std::string choose_ehlo_name(const std::string& canonical, const std::string& host_name,
                             const std::string& literal);

// The EHLO name for connections to `server`, from the cache while it is
// fresh. The resolver is asked without waiting past `deadline`: a resolver
// that does not answer costs this call that long and leaves the name it
// could find without it.
std::string ehlo_name(const MailServer& server, std::chrono::steady_clock::time_point deadline);

}  // namespace bsmtp
