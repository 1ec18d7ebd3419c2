// The driver's exports: tokens and their certificates.

#define UKEY_DRIVER_DECLARATIONS
#include "adapter/driver_interface.h"

#include <cstring>

#include "p11/certificates.h"
#include "p11/driver_internal.h"
#include "p11/events.h"
#include "p11/token.h"
#include "softkey/crypto.h"
#include "softkey/errors.h"
#include "softkey/pin_entry.h"
#include "softkey/text.h"

namespace p11 {

using namespace softkey;

namespace {

// A token serial number as a text-in argument: 1 to 16 bytes (the size of
// CK_TOKEN_INFO.serialNumber); kOk, kInvalidArgument or kInvalidSerial.
int32_t TakeSerial(const char* szSN, std::string* serial) {
  if (szSN == nullptr) return kInvalidArgument;
  size_t size = std::strlen(szSN);
  if (size == 0 || size > 16) return kInvalidSerial;
  *serial = szSN;
  return kOk;
}

}  // namespace

int32_t TokenOf(const char* szSN, Token* token) {
  std::string serial;
  if (int32_t code = TakeSerial(szSN, &serial); code != kOk) return code;
  return FindToken(serial, token);
}

int32_t OpenToken(const char* szSN, Token* token, Session* session) {
  if (int32_t code = TokenOf(szSN, token); code != kOk) return code;
  return session->Open(*token);
}

std::string TokenName(const Token& token) {
  return token.label.empty() || token.label == token.serial ? token.serial : token.serial + " (" + token.label + ")";
}

int32_t LogIn(const Token& token, Session& session, const std::string& description) {
  LoginMethod method = LoginMethodOf(token.info.flags);
  if (method == LoginMethod::kLocked) return kPinLocked;
  std::string text = description.empty() ? std::string() : description + "\n\n";
  std::string pin;
  if (method == LoginMethod::kPinPad) {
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

namespace {

constexpr const char* kVersion = "1.0.0";
// A serial number and its NUL: the smallest buffer WaitForKeyEvent takes.
constexpr int32_t kSerialRoom = 17;

std::string CertificateJson(const KeyCertificate& entry) {
  X509* cert = entry.cert.get();
  std::optional<int64_t> days = RemainingDays(cert);
  return "{\"certType\":" + std::to_string(entry.certType) + ",\"id\":\"" + HexEncode(entry.id) +
         "\",\"subject\":" + JsonString(FormatName(X509_get_subject_name(cert))) +
         ",\"issuer\":" + JsonString(FormatName(X509_get_issuer_name(cert))) + ",\"serialNumber\":\"" +
         SerialNumberHex(cert) + "\",\"notBefore\":\"" + FormatTime(X509_get0_notBefore(cert)) +
         "\",\"notAfter\":\"" + FormatTime(X509_get0_notAfter(cert)) +
         "\",\"remainingDays\":" + std::to_string(days.value_or(0)) + "}";
}

// Runs body with the certificate of certType on the token of szSN.
template <typename Body>
int32_t WithCertificate(const char* szSN, int32_t certType, Body&& body) {
  if (certType != kCertSign && certType != kCertEncryption) return static_cast<int32_t>(kInvalidArgument);
  Token token;
  Session session;
  if (int32_t code = OpenToken(szSN, &token, &session); code != kOk) return code;
  KeyCertificate entry;
  if (int32_t code = SelectCertificate(session, certType, &entry); code != kOk) return code;
  return body(entry);
}

}  // namespace
}  // namespace p11

using namespace p11;

int32_t Initialize() {
  return Guarded([] { return LoadModule(); });
}

// The module stays initialised for the process: other threads may still be
// in it (a wait initialises it again only when no call is).
int32_t Finalize() {
  return Guarded([] { return static_cast<int32_t>(kOk); });
}

int32_t GetDriverVersion(char* out, int32_t* len) {
  return Guarded([&] { return WriteText(out, len, kVersion); });
}

int32_t GetDllVersion(char* out, int32_t* len) {
  return Guarded([&] { return WriteText(out, len, kVersion); });
}

int32_t GetLastErrCode(int32_t* code) {
  if (code == nullptr) return kInvalidArgument;
  *code = LastResult();
  return kOk;
}

int32_t GetErrorMsg(int32_t nErrorNo, char* out, int32_t* len) {
  std::string_view text = ErrorText(nErrorNo);
  if (text.empty()) return kUnknownCode;
  return WriteText(out, len, text);
}

int32_t GetPrintNumber(char* out, int32_t* len) {
  return Guarded([&] {
    if (int32_t code = CheckOutput(out, len); code != kOk) return code;
    std::vector<Token> tokens;
    if (int32_t code = PresentTokens(&tokens); code != kOk) return code;
    std::string list;
    for (const Token& token : tokens) {
      if (!list.empty()) list += ',';
      list += token.serial;
    }
    return WriteText(out, len, list);
  });
}

int32_t GetLabel(const char* szSN, char* out, int32_t* len) {
  return Guarded([&] {
    if (int32_t code = CheckOutput(out, len); code != kOk) return code;
    Token token;
    if (int32_t code = TokenOf(szSN, &token); code != kOk) return code;
    return WriteText(out, len, token.label);
  });
}

int32_t GetPinInfo(const char* szSN, char* out, int32_t* len) {
  return Guarded([&] {
    if (int32_t code = CheckOutput(out, len); code != kOk) return code;
    Token token;
    if (int32_t code = TokenOf(szSN, &token); code != kOk) return code;
    auto flag = [&](CK_FLAGS bit) { return (token.info.flags & bit) ? "true" : "false"; };
    return WriteText(out, len,
                     std::string("{\"locked\":") + flag(CKF_USER_PIN_LOCKED) +
                         ",\"finalTry\":" + flag(CKF_USER_PIN_FINAL_TRY) + ",\"countLow\":" +
                         flag(CKF_USER_PIN_COUNT_LOW) + ",\"toBeChanged\":" + flag(CKF_USER_PIN_TO_BE_CHANGED) +
                         ",\"pinPad\":" + flag(CKF_PROTECTED_AUTHENTICATION_PATH) + "}");
  });
}

int32_t VerifyPIN(const char* szSN) {
  return Guarded([&] {
    Token token;
    Session session;
    if (int32_t code = OpenToken(szSN, &token, &session); code != kOk) return code;
    return LogIn(token, session, "");
  });
}

int32_t GetCert(const char* szSN, int32_t certType, int32_t /*keyType*/, char* out, int32_t* len) {
  return Guarded([&] {
    if (int32_t code = CheckOutput(out, len); code != kOk) return code;
    return WithCertificate(szSN, certType, [&](const KeyCertificate& entry) {
      return WriteText(out, len, Base64Encode(entry.der));
    });
  });
}

int32_t GetCertDN(const char* szSN, int32_t certType, int32_t /*keyType*/, char* out, int32_t* len) {
  return Guarded([&] {
    if (int32_t code = CheckOutput(out, len); code != kOk) return code;
    return WithCertificate(szSN, certType, [&](const KeyCertificate& entry) {
      return WriteText(out, len, FormatName(X509_get_subject_name(entry.cert.get())));
    });
  });
}

int32_t GetCertInfo(const char* szSN, int32_t* info, char* out, int32_t* len) {
  return Guarded([&] {
    if (info == nullptr) return static_cast<int32_t>(kInvalidArgument);
    if (int32_t code = CheckOutput(out, len); code != kOk) return code;
    Token token;
    Session session;
    if (int32_t code = OpenToken(szSN, &token, &session); code != kOk) return code;
    int32_t present = 0;
    std::string list;
    for (const KeyCertificate& entry : KeyCertificates(session)) {
      if (!list.empty()) list += ',';
      list += CertificateJson(entry);
      present |= entry.certType;
    }
    int32_t code = WriteText(out, len, "{\"serial\":" + JsonString(token.serial) + ",\"certificates\":[" + list + "]}");
    if (code == kOk) *info = present;
    return code;
  });
}

int32_t WaitForKeyEvent(int32_t* event, char* out, int32_t* len) {
  return Guarded([&] {
    if (event == nullptr) return static_cast<int32_t>(kInvalidArgument);
    if (int32_t code = CheckOutput(out, len); code != kOk) return code;
    // Checked before waiting, so that no event is taken and then lost.
    if (int32_t code = NeedRoom(out, len, kSerialRoom); code != kOk) return code;
    int32_t happened = 0;
    std::string serial;
    if (int32_t code = WaitForTokenEvent(&happened, &serial); code != kOk) return code;
    *event = happened;
    return WriteText(out, len, serial);
  });
}

int32_t StopDetectUKey() {
  return Guarded([] {
    StopTokenWaits();
    return static_cast<int32_t>(kOk);
  });
}
