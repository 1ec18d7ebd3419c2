#pragma once

// Helpers shared by the driver's exports: arguments, tokens and the user's
// login.

#include <cstdint>
#include <string>

#include "p11/token.h"

namespace p11 {

// The present token of a serial-number argument.
int32_t TokenOf(const char* szSN, Token* token);

// A session on the token of a serial-number argument.
int32_t OpenToken(const char* szSN, Token* token, Session* session);

// The token as prompts name it: its serial, and its label when that differs.
std::string TokenName(const Token& token);

// Logs the user in: the PIN asked as the software UKey asks it (its askpass
// program or zenity), with what the user approves (description) before the
// request; a token with a PIN pad asks the approval and takes the PIN there,
// a locked one answers kPinLocked before anything is asked.
int32_t LogIn(const Token& token, Session& session, const std::string& description);

}  // namespace p11
