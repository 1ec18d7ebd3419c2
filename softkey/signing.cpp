// Signing and decryption exports.

#define UKEY_DRIVER_DECLARATIONS
#include "adapter/driver_interface.h"

#include <vector>

#include "softkey/batch_sign.h"
#include "softkey/driver_internal.h"
#include "softkey/pin.h"
#include "softkey/text.h"

namespace softkey {
namespace {

// A DER SM2 signature has at most 72 bytes: 96 Base64 characters.
constexpr int32_t kSignatureText = 96;

// What one signature signs.
struct Item {
  std::string data;
  bool isDigest = false;
  bool isText = false;  // a text a person reads (Sign), not binary data
};

// The data of a SignHash-style item: Base64, decoded, of the declared type.
int32_t DecodeItem(const char* text, int32_t type, Item* item) {
  if (int32_t code = DecodeSource(text, type, &item->data); code != kOk) return code;
  item->isDigest = type == kSourceDigest;
  return kOk;
}

// What a prompt shows of data: a text as sent (cut after 300 characters,
// with its length), a digest as it is, other data by its length and SM3
// fingerprint.
std::string ShownData(const Item& item, bool chinese) {
  if (item.isDigest) return ShownDigest(item.data, chinese);
  if (!item.isText) return ShownBytes(item.data, chinese);
  return ShownText(item.data, chinese);
}

// The text a signature or decryption asks the user to approve: the key, the
// data, and the page's own words beside them.  item must outlive it.
Describe DescribeUse(const Item& item, bool decrypt, std::string pageWords) {
  return [&item, decrypt, pageWords = std::move(pageWords)](const KeyRecord& record) {
    bool chinese = SpeaksChinese(record);
    std::string name = KeyName(record);
    std::string text = decrypt ? (chinese ? "使用软件UKey " + name + " 解密：\n" : "Decrypt with the soft key " + name + ":\n")
                               : (chinese ? "使用软件UKey " + name + " 签名：\n" : "Sign with the soft key " + name + ":\n");
    text += ShownData(item, chinese);
    return text + PageWords(pageWords, chinese);
  };
}

// Signs item with the signing key of serial; the Base64 of the DER
// signature in *signature.  The user approves every signature, with the
// page's words (pageWords) shown beside the data.
int32_t SignItem(const std::string& serial, const Item& item, const std::string& pageWords, std::string* signature) {
  return WithUnlockedKey(serial, PinMode::kConfirm, DescribeUse(item, false, pageWords),
                         [&](KeyRecord& record, const std::string& kek, bool*) {
    if (!record.sign.Present()) return static_cast<int32_t>(kNoKeyPair);
    ossl::UniquePtr<EVP_PKEY> key = OpenPrivateKey(kek, serial, record.sign);
    if (!key) return static_cast<int32_t>(kStoreCorrupt);
    std::optional<std::string> der = item.isDigest ? SignDigest(key.get(), item.data) : SignMessage(key.get(), item.data);
    if (!der) return static_cast<int32_t>(kCryptoFailed);
    *signature = Base64Encode(*der);
    return static_cast<int32_t>(kOk);
  });
}

// The key whose signing certificate an item's DN names, by serial number.
int32_t SelectByName(const char* dn, std::string* serial) {
  std::vector<std::string> serials;
  if (int32_t code = ListSerials(&serials); code != kOk) return code;
  return SelectBySubject(dn, serials, [](const std::string& candidate) {
    KeyRecord record;
    if (LoadRecord(candidate, &record) != kOk || record.sign.certificate.empty()) return ossl::UniquePtr<X509>();
    return ParseCertificateDer(record.sign.certificate);
  }, serial);
}


}  // namespace
}  // namespace softkey

using namespace softkey;

int32_t Sign(const char* szSN, int32_t nHashType, int32_t /*nFlag*/, const char* szData, const char* szWarningMsg,
             char* out, int32_t* outLen) {
  return Guarded([&] {
    std::string serial;
    if (int32_t code = TakeSerial(szSN, &serial); code != kOk) return code;
    if (szData == nullptr) return static_cast<int32_t>(kInvalidArgument);
    if (nHashType != kHashSm3) return static_cast<int32_t>(kHashTypeUnsupported);
    if (int32_t code = CheckOutput(out, outLen); code != kOk) return code;
    if (int32_t code = NeedRoom(out, outLen, kSignatureText + 1); code != kOk) return code;
    Item item{szData, false, true};
    std::string signature;
    if (int32_t code = SignItem(serial, item, szWarningMsg ? szWarningMsg : "", &signature); code != kOk) return code;
    return WriteText(out, outLen, signature);
  });
}

int32_t SignHash(const char* szSN, int32_t nHashType, int32_t /*nFlag*/, const char* szSrcData, int32_t nSrcDataType,
                 char* out, int32_t* outLen) {
  return Guarded([&] {
    std::string serial;
    if (int32_t code = TakeSerial(szSN, &serial); code != kOk) return code;
    if (nHashType != kHashSm3) return static_cast<int32_t>(kHashTypeUnsupported);
    if (int32_t code = CheckOutput(out, outLen); code != kOk) return code;
    if (int32_t code = NeedRoom(out, outLen, kSignatureText + 1); code != kOk) return code;
    Item item;
    if (int32_t code = DecodeItem(szSrcData, nSrcDataType, &item); code != kOk) return code;
    std::string signature;
    if (int32_t code = SignItem(serial, item, "", &signature); code != kOk) return code;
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
    auto textItem = [](const char* text) { return Item{text, false, true}; };
    return SignBatch<Item, std::string>(arguments, kHashSm3, kSignatureText, out, outLen, textItem, DecodeItem,
                                        SelectByName, SignItem);
  });
}

int32_t AsymDec(const char* szSN, int32_t nKeyType, int32_t /*nFlag*/, const char* szSrcData, char* out,
                int32_t* len) {
  return Guarded([&] {
    std::string serial;
    if (int32_t code = TakeSerial(szSN, &serial); code != kOk) return code;
    if (szSrcData == nullptr) return static_cast<int32_t>(kInvalidArgument);
    if (nKeyType != kKeyTypeSm2) return static_cast<int32_t>(kKeyTypeUnsupported);
    if (int32_t code = CheckOutput(out, len); code != kOk) return code;
    std::optional<std::string> ciphertext = Base64Decode(szSrcData);
    if (!ciphertext || ciphertext->empty()) return static_cast<int32_t>(kDataInvalid);
    std::string plaintext;
    Item shown{*ciphertext, false, false};
    int32_t code = WithUnlockedKey(serial, PinMode::kConfirm, DescribeUse(shown, true, ""),
                                   [&](KeyRecord& record, const std::string& kek, bool*) {
      if (!record.encryption.Present()) return static_cast<int32_t>(kNoKeyPair);
      ossl::UniquePtr<EVP_PKEY> key = OpenPrivateKey(kek, serial, record.encryption);
      if (!key) return static_cast<int32_t>(kStoreCorrupt);
      std::optional<std::string> plain = Sm2Decrypt(key.get(), *ciphertext);
      if (!plain) return static_cast<int32_t>(kDecryptFailed);
      plaintext = Base64Encode(*plain);
      Wipe(*plain);
      return static_cast<int32_t>(kOk);
    });
    if (code == kOk) code = WriteText(out, len, plaintext);
    Wipe(plaintext);
    return code;
  });
}
