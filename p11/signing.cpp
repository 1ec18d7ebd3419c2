// Signing exports: Sign, SignHash and Batch_Sign.

#define UKEY_DRIVER_DECLARATIONS
#include "adapter/driver_interface.h"

#include <algorithm>

#include "p11/certificates.h"
#include "p11/digest_signing.h"
#include "p11/driver_internal.h"
#include "p11/token.h"
#include "softkey/batch_sign.h"
#include "softkey/crypto.h"
#include "softkey/errors.h"
#include "softkey/text.h"

namespace p11 {
namespace {

using namespace softkey;

// nHashType: SHA-256, the only one (SGD_SM3, 1, is refused: see the
// README).
constexpr int32_t kHashSha256 = 2;
// The Base64 of the longest signature answered (RSA-4096: 512 bytes) and
// its NUL.
constexpr int32_t kSignatureRoom = 685;

// What one signature signs: the message, or its SHA-256 digest already
// computed, and what the prompt shows of it.
struct Item {
  std::string data;
  bool isDigest = false;
  std::string shown;
};

// The item of a text to sign (Sign, Batch_Sign's trade item): its UTF-8
// bytes as given, shown as sent.
Item TextItem(const char* text) { return Item{text, false, ShownText(text, true)}; }

// The item of a SignHash-style source (Base64 of nSrcDataType).
int32_t SourceItem(const char* text, int32_t type, Item* item) {
  if (int32_t code = DecodeSource(text, type, &item->data); code != kOk) return code;
  item->isDigest = type == kSourceDigest;
  item->shown = item->isDigest ? ShownDigest(item->data, true) : ShownBytes(item->data, true);
  return kOk;
}

// Signs item with the key of the token's signing certificate, after the
// user approves it (with the page's words beside it) and logs in; the
// Base64 of the DER signature in *signature.
int32_t SignItem(const Token& token, const Item& item, const std::string& pageWords, std::string* signature) {
  Session session;
  if (int32_t code = session.Open(token); code != kOk) return code;
  KeyCertificate entry;
  if (int32_t code = SelectCertificate(session, kCertSign, &entry); code != kOk) return code;
  std::string description = "使用UKey " + TokenName(token) + " 签名：\n" + item.shown + PageWords(pageWords, true);
  if (int32_t code = LogIn(token, session, description); code != kOk) return code;
  std::string der;
  if (int32_t code = SignDigest(session, entry.id, item.isDigest ? item.data : Sha256(item.data), &der); code != kOk) {
    return code;
  }
  *signature = Base64Encode(der);
  return kOk;
}

// The token whose signing certificate an item's DN names, by serial.
int32_t SelectByName(const char* dn, Token* selected) {
  std::vector<Token> tokens;
  if (int32_t code = PresentTokens(&tokens); code != kOk) return code;
  std::sort(tokens.begin(), tokens.end(), [](const Token& a, const Token& b) { return a.serial < b.serial; });
  return SelectBySubject(dn, tokens, [](const Token& token) {
    Session session;
    KeyCertificate entry;
    if (session.Open(token) != kOk || SelectCertificate(session, kCertSign, &entry) != kOk) {
      return ossl::UniquePtr<X509>();
    }
    return std::move(entry.cert);
  }, selected);
}

}  // namespace
}  // namespace p11

using namespace p11;

int32_t Sign(const char* szSN, int32_t nHashType, int32_t /*nFlag*/, const char* szData, const char* szWarningMsg,
             char* out, int32_t* outLen) {
  return Guarded([&] {
    if (szData == nullptr) return static_cast<int32_t>(kInvalidArgument);
    if (nHashType != kHashSha256) return static_cast<int32_t>(kHashTypeUnsupported);
    if (int32_t code = CheckOutput(out, outLen); code != kOk) return code;
    if (int32_t code = NeedRoom(out, outLen, kSignatureRoom); code != kOk) return code;
    Token token;
    if (int32_t code = TokenOf(szSN, &token); code != kOk) return code;
    std::string signature;
    if (int32_t code = SignItem(token, TextItem(szData), szWarningMsg ? szWarningMsg : "", &signature); code != kOk) {
      return code;
    }
    return WriteText(out, outLen, signature);
  });
}

int32_t SignHash(const char* szSN, int32_t nHashType, int32_t /*nFlag*/, const char* szSrcData, int32_t nSrcDataType,
                 char* out, int32_t* outLen) {
  return Guarded([&] {
    if (nHashType != kHashSha256) return static_cast<int32_t>(kHashTypeUnsupported);
    if (int32_t code = CheckOutput(out, outLen); code != kOk) return code;
    if (int32_t code = NeedRoom(out, outLen, kSignatureRoom); code != kOk) return code;
    Item item;
    if (int32_t code = SourceItem(szSrcData, nSrcDataType, &item); code != kOk) return code;
    Token token;
    if (int32_t code = TokenOf(szSN, &token); code != kOk) return code;
    std::string signature;
    if (int32_t code = SignItem(token, item, "", &signature); code != kOk) return code;
    return WriteText(out, outLen, signature);
  });
}

int32_t Batch_Sign(int32_t nType, const char* strTradeCertDn, int32_t tradeHashType, int32_t /*nTradeFlag*/,
                   const char* szTradeSrcData, const char* szTradeUI, const char* strNormalCertDn,
                   int32_t normalHashType, int32_t /*nNormalFlag*/, const char* szNormalSrcData,
                   int32_t nNormalSrcDataType, char* out, int32_t* outLen) {
  return Guarded([&] {
    const BatchArguments arguments{nType,           strTradeCertDn, tradeHashType,   szTradeSrcData,    szTradeUI,
                                   strNormalCertDn, normalHashType, szNormalSrcData, nNormalSrcDataType};
    // Each signature's Base64 text without its NUL.
    return SignBatch<Item, Token>(arguments, kHashSha256, kSignatureRoom - 1, out, outLen, TextItem, SourceItem,
                                  SelectByName, SignItem);
  });
}
