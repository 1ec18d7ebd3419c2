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

// nType 0 signs both items, 1 the trade item only, 2 the normal item only
// (another value answers kInvalidArgument).  check(item) takes an item's
// arguments, for every item asked before anything is asked of the user;
// sign(item, &signature) then signs it (a Base64 text of at most
// signatureText characters).  The answer is the trade signature, ",", the
// normal signature, or the one asked; a buffer that cannot hold the longest
// answer is refused first.
template <typename Check, typename Sign>
int32_t SignBatch(int32_t nType, int32_t signatureText, char* out, int32_t* outLen, Check&& check, Sign&& sign) {
  if (nType < 0 || nType > 2) return kInvalidArgument;
  bool trade = nType != 2;
  bool normal = nType != 1;
  if (int32_t code = CheckOutput(out, outLen); code != kOk) return code;
  int32_t room = (trade && normal ? 2 * signatureText + 1 : signatureText) + 1;
  if (int32_t code = NeedRoom(out, outLen, room); code != kOk) return code;
  if (trade) {
    if (int32_t code = check(BatchItem::kTrade); code != kOk) return code;
  }
  if (normal) {
    if (int32_t code = check(BatchItem::kNormal); code != kOk) return code;
  }
  std::string text;
  for (BatchItem item : {BatchItem::kTrade, BatchItem::kNormal}) {
    if (item == BatchItem::kTrade ? !trade : !normal) continue;
    std::string signature;
    if (int32_t code = sign(item, &signature); code != kOk) return code;
    text += text.empty() ? signature : "," + signature;
  }
  return WriteText(out, outLen, text);
}

}  // namespace softkey
