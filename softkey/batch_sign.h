#pragma once

// Batch_Sign's frame, the same in both drivers: which items are signed, the
// room the answer needs, the order of the work and the answer's form.

#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ossl/unique_ptr.h"

#include "softkey/errors.h"
#include "softkey/text.h"

namespace softkey {

// Batch_Sign's two items.
enum class BatchItem { kTrade, kNormal };

// The key of an item, chosen by its DN: certificates are the signing
// certificates of the keys that hold one, in the order that decides (by
// serial).  The first whose subject equals the DN (compared as X.509 names:
// case and spacing do not matter) is chosen; an empty DN chooses the only
// one.  kOk with *chosen its index, kInvalidArgument (no DN) or
// kCertNotSelected (none, a DN that does not parse, or several for an empty
// DN).
int32_t ChooseBySubject(const char* dn, const std::vector<ossl::UniquePtr<X509>>& certificates, size_t* chosen);

// The key of an item, chosen by its DN among keys (in the order that
// decides): certificateOf(key) gives a key's signing certificate, null when
// it holds none.  As ChooseBySubject, with *chosen the key.
template <typename Key, typename CertificateOf>
int32_t SelectBySubject(const char* dn, const std::vector<Key>& keys, CertificateOf&& certificateOf, Key* chosen) {
  std::vector<const Key*> holders;
  std::vector<ossl::UniquePtr<X509>> certificates;
  for (const Key& key : keys) {
    ossl::UniquePtr<X509> certificate = certificateOf(key);
    if (!certificate) continue;
    holders.push_back(&key);
    certificates.push_back(std::move(certificate));
  }
  size_t index = 0;
  if (int32_t code = ChooseBySubject(dn, certificates, &index); code != kOk) return code;
  *chosen = *holders[index];
  return kOk;
}

// Batch_Sign's arguments, as both drivers take them (its flags are reserved
// and not looked at).
struct BatchArguments {
  int32_t nType;
  const char* tradeDn;
  int32_t tradeHashType;
  const char* tradeData;
  const char* tradeUI;
  const char* normalDn;
  int32_t normalHashType;
  const char* normalData;
  int32_t normalDataType;
};

// Batch_Sign with a driver's own items and keys.  nType 0 signs both items,
// 1 the trade item only, 2 the normal item only (another value answers
// kInvalidArgument); each item's hash type must be hashType.  Every item
// asked is taken before anything is asked of the user: textItem(text) makes
// the trade item of its data, sourceItem(data, type, &item) the normal item
// of its Base64 data, and select(dn, &key) chooses an item's key by its DN
// (SelectBySubject).  Then signItem(key, item, pageWords, &signature) signs
// each, the trade item with tradeUI as the page's words, into a Base64 text
// of at most signatureText characters.  The answer is the trade signature,
// ",", the normal signature, or the one asked; a buffer that cannot hold the
// longest answer is refused first.
template <typename Item, typename Key, typename TextItem, typename SourceItem, typename Select, typename SignItem>
int32_t SignBatch(const BatchArguments& arguments, int32_t hashType, int32_t signatureText, char* out,
                  int32_t* outLen, TextItem&& textItem, SourceItem&& sourceItem, Select&& select,
                  SignItem&& signItem) {
  if (arguments.nType < 0 || arguments.nType > 2) return kInvalidArgument;
  const bool trade = arguments.nType != 2;
  const bool normal = arguments.nType != 1;
  if (int32_t code = CheckOutput(out, outLen); code != kOk) return code;
  int32_t room = (trade && normal ? 2 * signatureText + 1 : signatureText) + 1;
  if (int32_t code = NeedRoom(out, outLen, room); code != kOk) return code;
  Item tradeItem;
  Item normalItem;
  Key tradeKey;
  Key normalKey;
  if (trade) {
    if (arguments.tradeData == nullptr) return kInvalidArgument;
    if (arguments.tradeHashType != hashType) return kHashTypeUnsupported;
    tradeItem = textItem(arguments.tradeData);
    if (int32_t code = select(arguments.tradeDn, &tradeKey); code != kOk) return code;
  }
  if (normal) {
    if (arguments.normalHashType != hashType) return kHashTypeUnsupported;
    if (int32_t code = sourceItem(arguments.normalData, arguments.normalDataType, &normalItem); code != kOk) {
      return code;
    }
    if (int32_t code = select(arguments.normalDn, &normalKey); code != kOk) return code;
  }
  std::string text;
  if (trade) {
    const std::string pageWords = arguments.tradeUI ? arguments.tradeUI : "";
    if (int32_t code = signItem(tradeKey, tradeItem, pageWords, &text); code != kOk) return code;
  }
  if (normal) {
    std::string signature;
    if (int32_t code = signItem(normalKey, normalItem, std::string(), &signature); code != kOk) return code;
    text += text.empty() ? signature : "," + signature;
  }
  return WriteText(out, outLen, text);
}

}  // namespace softkey
