// Signing and decryption exports.

#define UKEY_DRIVER_DECLARATIONS
#include "adapter/driver_interface.h"

#include <vector>

#include "softkey/driver_internal.h"
#include "softkey/pin.h"
#include "softkey/text.h"

namespace softkey {
namespace {

// nSrcDataType: the decoded data is the message itself, or the 32-byte
// digest e = SM3(Z || message) already computed.
constexpr int32_t kSourceMessage = 0;
constexpr int32_t kSourceDigest = 1;

// A DER SM2 signature has at most 72 bytes: 96 Base64 characters.
constexpr int32_t kSignatureText = 96;

// Refuses, before the PIN is asked, a buffer that cannot hold the answer.
int32_t NeedRoom(char* out, int32_t* len, int32_t needed) {
  if (*len >= needed) return kOk;
  if (*len > 0) out[0] = '\0';
  *len = needed;
  return kBufferTooSmall;
}

// What one signature signs.
struct Item {
  std::string data;
  bool isDigest = false;
  bool isText = false;  // a text a person reads (Sign), not binary data
};

// The data of a SignHash-style item: Base64, decoded, of the declared type.
int32_t DecodeItem(const char* text, int32_t type, Item* item) {
  if (text == nullptr) return kInvalidArgument;
  if (type != kSourceMessage && type != kSourceDigest) return kInvalidArgument;
  std::optional<std::string> bytes = Base64Decode(text);
  if (!bytes) return kDataInvalid;
  if (type == kSourceDigest && bytes->size() != 32) return kDataInvalid;
  item->data = std::move(*bytes);
  item->isDigest = type == kSourceDigest;
  return kOk;
}

// How much of a text to sign a prompt shows, in characters.
constexpr size_t kShownCharacters = 300;
// How much of the page's own words a prompt shows, in bytes.
constexpr size_t kPageWordsBytes = 512;

size_t CharacterCount(std::string_view text) {
  size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

// The first count characters of a UTF-8 text.
std::string_view FirstCharacters(std::string_view text, size_t count) {
  size_t end = 0;
  for (size_t seen = 0; end < text.size(); ++end) {
    if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && seen++ == count) break;
  }
  return text.substr(0, end);
}

// Bytes in hexadecimal, in groups of eight digits.
std::string GroupedHex(std::string_view bytes) {
  std::string hex = HexEncode(bytes);
  std::string grouped;
  for (size_t i = 0; i < hex.size(); i += 8) {
    if (i > 0) grouped += ' ';
    grouped += hex.substr(i, 8);
  }
  return grouped;
}

// What a prompt shows of data: a text as sent (cut after kShownCharacters,
// with its length), a digest as it is, other data by its length and SM3
// fingerprint.
std::string ShownData(const Item& item, bool chinese) {
  if (item.isDigest) return (chinese ? "摘要：" : "Digest: ") + GroupedHex(item.data);
  std::string length = std::to_string(item.data.size());
  if (!item.isText) {
    return chinese ? length + " 字节的数据，SM3指纹：" + GroupedHex(Sm3(item.data))
                   : length + " bytes of data, SM3 fingerprint: " + GroupedHex(Sm3(item.data));
  }
  size_t characters = CharacterCount(item.data);
  std::string count = std::to_string(characters);
  std::string shown = PageText(FirstCharacters(item.data, kShownCharacters), item.data.size());
  if (characters <= kShownCharacters) {
    return shown + (chinese ? "\n（共" + count + "个字符）" : "\n(" + count + " characters)");
  }
  return shown + "…" +
         (chinese ? "\n（共" + count + "个字符，仅显示前" + std::to_string(kShownCharacters) + "个）"
                  : "\n(" + count + " characters, the first " + std::to_string(kShownCharacters) + " shown)");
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
    if (!pageWords.empty()) {
      text += (chinese ? "\n\n网页的说明：" : "\n\nThe page says: ") + PageText(pageWords, kPageWordsBytes);
    }
    return text;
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

// The key whose signing certificate carries that subject name (the first by
// serial number when several do); an empty name selects the only key that
// holds a signing certificate.
int32_t SelectByName(const char* text, std::string* serial) {
  if (text == nullptr) return kInvalidArgument;
  std::string_view wanted = text;
  ossl::UniquePtr<X509_NAME> name;
  if (wanted.find_first_not_of(' ') != std::string_view::npos) {
    name = ParseName(wanted);
    if (!name) return kCertNotSelected;
  }
  std::vector<std::string> serials;
  if (int32_t code = ListSerials(&serials); code != kOk) return code;
  std::vector<std::string> found;
  for (const std::string& candidate : serials) {
    KeyRecord record;
    if (LoadRecord(candidate, &record) != kOk || record.sign.certificate.empty()) continue;
    ossl::UniquePtr<X509> cert = ParseCertificateDer(record.sign.certificate);
    if (!cert) continue;
    if (!name || X509_NAME_cmp(X509_get_subject_name(cert.get()), name.get()) == 0) found.push_back(candidate);
  }
  if (found.empty() || (!name && found.size() != 1)) return kCertNotSelected;
  *serial = found.front();
  return kOk;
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
    // nType: 0 both items, 1 the trade item only, 2 the normal item only.
    if (nType < 0 || nType > 2) return static_cast<int32_t>(kInvalidArgument);
    bool trade = nType != 2;
    bool normal = nType != 1;
    if (int32_t code = CheckOutput(out, outLen); code != kOk) return code;
    int32_t room = (trade && normal ? 2 * kSignatureText + 1 : kSignatureText) + 1;
    if (int32_t code = NeedRoom(out, outLen, room); code != kOk) return code;
    Item tradeItem;
    Item normalItem;
    std::string tradeSerial;
    std::string normalSerial;
    if (trade) {
      if (szTradeSrcData == nullptr) return static_cast<int32_t>(kInvalidArgument);
      if (tradeHashType != kHashSm3) return static_cast<int32_t>(kHashTypeUnsupported);
      tradeItem.data = szTradeSrcData;
      tradeItem.isText = true;
      if (int32_t code = SelectByName(strTradeCertDn, &tradeSerial); code != kOk) return code;
    }
    if (normal) {
      if (normalHashType != kHashSm3) return static_cast<int32_t>(kHashTypeUnsupported);
      if (int32_t code = DecodeItem(szNormalSrcData, nNormalSrcDataType, &normalItem); code != kOk) return code;
      if (int32_t code = SelectByName(strNormalCertDn, &normalSerial); code != kOk) return code;
    }
    std::string text;
    if (trade) {
      std::string signature;
      if (int32_t code = SignItem(tradeSerial, tradeItem, szTradeUI ? szTradeUI : "", &signature); code != kOk) {
        return code;
      }
      text = signature;
    }
    if (normal) {
      std::string signature;
      if (int32_t code = SignItem(normalSerial, normalItem, "", &signature); code != kOk) return code;
      if (!text.empty()) text += ',';
      text += signature;
    }
    return WriteText(out, outLen, text);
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
