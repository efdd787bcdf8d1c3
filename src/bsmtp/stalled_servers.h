// Mail servers that timed out or refused the login lately. A server that does
// not greet, or stalls in the dialogue, would hold up every call for the
// whole time limit; a wrong password tried at every alert costs the server's
// penalty delay each time and gets the watcher's address banned. After one
// such attempt, calls for the server fail at once for a while instead.
#pragma once

#include <string>

namespace bsmtp {

// How long such a server is left alone.
constexpr long kStalledServerPauseSeconds = 60;

enum class ServerPause { none, timed_out, login_refused };

// False with an error text when the server at `where` ("host:port") timed out
// or refused the login less than kStalledServerPauseSeconds ago.
bool may_try_server(const std::string& where, std::string& error);

// Records how an attempt with the server at `where` ended: a time-out or a
// refused login starts its pause; any other outcome (sent, refused, cut off)
// ends it.
void note_server_attempt(const std::string& where, ServerPause pause);

}  // namespace bsmtp
