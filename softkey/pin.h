#pragma once

// PIN checks, the tries counter and the PIN cache.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "softkey/store.h"

namespace softkey {

// An operation on an unlocked key: it runs holding the store's WriteLock,
// gets the record as stored and the key-encryption key, and sets *modified
// when the record is to be saved (only when it returns kOk).
using UnlockedAction = std::function<int32_t(KeyRecord& record, const std::string& kek, bool* modified)>;

enum class PinMode {
  kCachedOrAsk,  // a cached PIN serves without a word; otherwise the PIN is asked
  kConfirm,      // the user approves the description: with a cached PIN in a
                 // question, otherwise in the PIN prompt
  kAlwaysAsk,    // the PIN is asked even when one is cached (never a cached PIN)
};

// What the user is asked to approve, written for the key as stored (its name,
// language and contents); empty for nothing to show.
using Describe = std::function<std::string(const KeyRecord& record)>;

// Unlocks key serial and runs action.  A PIN entered here is checked against
// the store's verifier: a wrong one costs a try (the key locks when none is
// left), a right one restores the tries, moves a store of an older PIN
// derivation to the current one, and is cached until it has been idle for
// five minutes (or RemovePinCache).  describe, when given, words what the
// prompt asks the user to approve.
int32_t WithUnlockedKey(const std::string& serial, PinMode mode, const Describe& describe,
                        const UnlockedAction& action);

// Asks the user to approve description for key record without a PIN (for a
// key whose PIN cannot be checked any more: locked or damaged).
int32_t ApproveWithoutPin(const KeyRecord& record, const std::string& description);

// For descriptions: whether the key speaks Chinese, and its name as prompts
// show it ("SK0001 (label)").
bool SpeaksChinese(const KeyRecord& record);
std::string KeyName(const KeyRecord& record);

// Asks for the current PIN and twice for a new one, and changes the PIN.
int32_t ChangeKeyPin(const std::string& serial);

// A fresh PIN state for pin (salt, verifier, all tries) and, in *kek, the
// key-encryption key it gives.
PinState NewPinState(std::string_view pin, std::string* kek, std::string* derived);

// The associated data that binds a sealed private key to its key and pair.
std::string SealContext(const std::string& serial, const KeyPair& keys);

// Every private key of record re-sealed from oldKek to newKek: kOk, or
// kStoreCorrupt when one does not open.
int32_t ResealKeys(KeyRecord& record, const std::string& oldKek, const std::string& newKek);

// Forgets cached PINs: of one key, or all.
void ForgetPin(const std::string& serial);
void ForgetAllPins();
bool PinCached(const std::string& serial, const std::string& salt);

}  // namespace softkey
