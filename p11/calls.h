#pragma once

// What the exports share: their arguments, the token a call names, and the
// user's login on it.

#include <cstdint>
#include <string>

#include "p11/token.h"

namespace p11 {

// The output arguments of a text-out call: kOk, kInvalidArgument or
// kBufferTooSmall (a length of 0 or less).
int32_t CheckOutput(const char* out, const int32_t* len);

// The present token of a serial-number argument (1 to 16 bytes, the size of
// CK_TOKEN_INFO.serialNumber).
int32_t TokenOf(const char* szSN, Token* token);
// A session on the token of a serial-number argument.
int32_t OpenToken(const char* szSN, Token* token, Session* session);

// How prompts name a token: its serial, and its label when it differs.
std::string TokenName(const Token& token);

// Logs the user in: the PIN asked as the software UKey asks it (its askpass
// program or zenity), with what the user approves (description) before the
// request; a token with a PIN pad asks the approval and takes the PIN there.
int32_t LogIn(const Token& token, Session& session, const std::string& description);

}  // namespace p11
