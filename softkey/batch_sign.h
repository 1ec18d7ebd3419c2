#pragma once

// Batch_Sign's frame, the same in both drivers: which items are signed, the
// room the answer needs, the order of the work and the answer's form.

#include <cstdint>
#include <string>

#include "softkey/errors.h"
#include "softkey/text.h"

namespace softkey {

// Batch_Sign's two items.
enum class BatchItem { kTrade, kNormal };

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
