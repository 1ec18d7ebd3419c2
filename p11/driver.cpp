// The driver's exports: tokens, their certificates, and signing.

#define UKEY_DRIVER_DECLARATIONS
#include "adapter/driver_interface.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstring>

#include "p11/certificates.h"
#include "p11/events.h"
#include "p11/token.h"
#include "softkey/crypto.h"
#include "softkey/errors.h"
#include "softkey/pin_entry.h"
#include "softkey/text.h"

namespace p11 {
namespace {

using namespace softkey;

constexpr const char* kVersion = "1.0.0";
// nHashType: SHA-256, the only one (SGD_SM3, 1, is refused: see the
// README).  keyType is not looked at: the key's type comes from the token.
constexpr int32_t kHashSha256 = 2;
// A serial number and its NUL: the smallest buffer WaitForKeyEvent takes.
constexpr int32_t kSerialRoom = 17;
// The Base64 of the longest signature answered (RSA-4096: 512 bytes) and
// its NUL.
constexpr int32_t kSignatureRoom = 685;

// A token serial number as a text-in argument: 1 to 16 bytes (the size of
// CK_TOKEN_INFO.serialNumber).
int32_t TakeSerial(const char* szSN, std::string* serial) {
  if (szSN == nullptr) return kInvalidArgument;
  size_t size = std::strlen(szSN);
  if (size == 0 || size > 16) return kInvalidSerial;
  *serial = szSN;
  return kOk;
}

int32_t CheckOutput(const char* out, const int32_t* len) {
  if (out == nullptr || len == nullptr) return kInvalidArgument;
  if (*len <= 0) return kBufferTooSmall;
  return kOk;
}

// The present token of a serial-number argument.
int32_t TokenOf(const char* szSN, Token* token) {
  std::string serial;
  if (int32_t code = TakeSerial(szSN, &serial); code != kOk) return code;
  return FindToken(serial, token);
}

// A session on the token of serial.
int32_t OpenToken(const char* szSN, Token* token, Session* session) {
  if (int32_t code = TokenOf(szSN, token); code != kOk) return code;
  return session->Open(*token);
}

std::string TokenName(const Token& token) {
  return token.label.empty() || token.label == token.serial ? token.serial : token.serial + " (" + token.label + ")";
}

// Logs the user in: the PIN asked as the software UKey asks it (its askpass
// program or zenity), with what the user approves (description) before the
// request; a token with a PIN pad asks the approval and takes the PIN there.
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

// ECDSA's r || s as the DER ECDSA-Sig-Value.
std::string EcdsaSigValue(const std::string& raw) {
  if (raw.empty() || raw.size() % 2 != 0) return std::string();
  size_t half = raw.size() / 2;
  auto bytes = reinterpret_cast<const unsigned char*>(raw.data());
  ossl::UniquePtr<ECDSA_SIG> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes, static_cast<int>(half), nullptr);
  BIGNUM* s = BN_bin2bn(bytes + half, static_cast<int>(half), nullptr);
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return std::string();
  }
  int size = i2d_ECDSA_SIG(sig.get(), nullptr);
  if (size <= 0) return std::string();
  std::string der(static_cast<size_t>(size), '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(der.data());
  i2d_ECDSA_SIG(sig.get(), &cursor);
  return der;
}

std::string Sha256(std::string_view data) {
  unsigned char digest[32];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) return std::string();
  return std::string(reinterpret_cast<const char*>(digest), size);
}

// The DER signature of the SHA-256 digest with the private key of that
// CKA_ID: ECDSA (CKM_ECDSA) or RSA PKCS#1 v1.5 (CKM_RSA_PKCS over the
// DigestInfo), the digest made here so that any module's plain mechanisms
// serve.
int32_t SignDigest(const Session& session, const std::string& id, const std::string& digest, std::string* der) {
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  std::vector<CK_OBJECT_HANDLE> keys =
      session.Find({Match(CKA_CLASS, &keyClass, sizeof keyClass), Match(CKA_ID, id.data(), id.size())});
  if (keys.empty()) return kNoKeyPair;
  std::string type = session.Attribute(keys.front(), CKA_KEY_TYPE);
  if (type.size() != sizeof(CK_KEY_TYPE)) return kNoKeyPair;
  CK_KEY_TYPE keyType = 0;
  std::memcpy(&keyType, type.data(), sizeof keyType);
  std::string input;
  CK_MECHANISM mechanism{};
  if (keyType == CKK_EC) {
    mechanism.mechanism = CKM_ECDSA;
    input = digest;
  } else if (keyType == CKK_RSA) {
    static constexpr unsigned char kSha256DigestInfo[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                                          0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    mechanism.mechanism = CKM_RSA_PKCS;
    input = std::string(reinterpret_cast<const char*>(kSha256DigestInfo), sizeof kSha256DigestInfo) + digest;
  } else {
    return kKeyTypeUnsupported;
  }
  CK_FUNCTION_LIST* f = session.Functions();
  auto* data = reinterpret_cast<CK_BYTE*>(input.data());
  if (CK_RV rv = f->C_SignInit(session.Handle(), &mechanism, keys.front()); rv != CKR_OK) return CodeOf(rv);
  CK_ULONG size = 0;
  if (CK_RV rv = f->C_Sign(session.Handle(), data, input.size(), nullptr, &size); rv != CKR_OK) return CodeOf(rv);
  std::string signature(size, '\0');
  CK_RV rv = f->C_Sign(session.Handle(), data, input.size(), reinterpret_cast<CK_BYTE*>(signature.data()), &size);
  if (rv != CKR_OK) return CodeOf(rv);
  signature.resize(size);
  *der = keyType == CKK_EC ? EcdsaSigValue(signature) : signature;
  return der->empty() ? kCryptoFailed : kOk;
}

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

int32_t Sign(const char* szSN, int32_t nHashType, int32_t /*nFlag*/, const char* szData, const char* szWarningMsg,
             char* out, int32_t* outLen) {
  return Guarded([&] {
    if (szData == nullptr) return static_cast<int32_t>(kInvalidArgument);
    if (nHashType != kHashSha256) return static_cast<int32_t>(kHashTypeUnsupported);
    if (int32_t code = CheckOutput(out, outLen); code != kOk) return code;
    if (*outLen < kSignatureRoom) {
      out[0] = '\0';
      *outLen = kSignatureRoom;
      return static_cast<int32_t>(kBufferTooSmall);
    }
    Token token;
    Session session;
    if (int32_t code = OpenToken(szSN, &token, &session); code != kOk) return code;
    KeyCertificate entry;
    if (int32_t code = SelectCertificate(session, kCertSign, &entry); code != kOk) return code;
    std::string description = "使用UKey " + TokenName(token) + " 签名：\n" + ShownText(szData, true) +
                              PageWords(szWarningMsg ? szWarningMsg : "", true);
    if (int32_t code = LogIn(token, session, description); code != kOk) return code;
    std::string der;
    if (int32_t code = SignDigest(session, entry.id, Sha256(szData), &der); code != kOk) return code;
    return WriteText(out, outLen, Base64Encode(der));
  });
}

int32_t WaitForKeyEvent(int32_t* event, char* out, int32_t* len) {
  return Guarded([&] {
    if (event == nullptr) return static_cast<int32_t>(kInvalidArgument);
    if (int32_t code = CheckOutput(out, len); code != kOk) return code;
    if (*len < kSerialRoom) {
      out[0] = '\0';
      *len = kSerialRoom;
      return static_cast<int32_t>(kBufferTooSmall);
    }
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
