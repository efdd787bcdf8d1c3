// Mail servers that timed out lately. A server that does not greet, or stalls
// in the dialogue, would hold up every call for the whole time limit; after
// one time-out, calls for it fail at once for a while instead.
#pragma once

#include <string>

namespace bsmtp {

// How long a server that timed out is left alone.
constexpr long kStalledServerPauseSeconds = 60;

// False with an error text when the server at `where` ("host:port") timed out
// less than kStalledServerPauseSeconds ago.
bool may_try_server(const std::string& where, std::string& error);

// Records how an attempt with the server at `where` ended: a time-out starts
// its pause; any other outcome (sent, refused, cut off) ends it.
void note_server_attempt(const std::string& where, bool timed_out);

}  // namespace bsmtp
