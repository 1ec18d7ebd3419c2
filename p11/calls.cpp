#include "p11/calls.h"

#include <cstring>

#include "softkey/errors.h"
#include "softkey/pin_entry.h"
#include "softkey/text.h"

namespace p11 {

using namespace softkey;

int32_t CheckOutput(const char* out, const int32_t* len) {
  if (out == nullptr || len == nullptr) return kInvalidArgument;
  if (*len <= 0) return kBufferTooSmall;
  return kOk;
}

int32_t TokenOf(const char* szSN, Token* token) {
  if (szSN == nullptr) return kInvalidArgument;
  size_t size = std::strlen(szSN);
  if (size == 0 || size > 16) return kInvalidSerial;
  return FindToken(szSN, token);
}

int32_t OpenToken(const char* szSN, Token* token, Session* session) {
  if (int32_t code = TokenOf(szSN, token); code != kOk) return code;
  return session->Open(*token);
}

std::string TokenName(const Token& token) {
  return token.label.empty() || token.label == token.serial ? token.serial : token.serial + " (" + token.label + ")";
}

int32_t LogIn(const Token& token, Session& session, const std::string& description) {
  if (token.info.flags & CKF_USER_PIN_LOCKED) return kPinLocked;
  std::string text = description.empty() ? std::string() : description + "\n\n";
  std::string pin;
  if (token.info.flags & CKF_PROTECTED_AUTHENTICATION_PATH) {
    text += "是否允许UKey " + TokenName(token) + " 执行此操作？（请在UKey的密码键盘上输入PIN码）";
    if (int32_t code = AskApproval(token.serial, text); code != kOk) return code;
  } else {
    text += "请输入UKey " + TokenName(token) + " 的PIN码";
    if (int32_t code = AskPin(PinKind::kCurrent, token.serial, text, &pin); code != kOk) return code;
  }
  int32_t code = session.Login(pin);
  Wipe(pin);
  return code;
}

}  // namespace p11
