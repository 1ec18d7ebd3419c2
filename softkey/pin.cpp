#include "softkey/pin.h"

#include "softkey/crypto.h"
#include "softkey/errors.h"
#include "softkey/pin_cache.h"
#include "softkey/pin_entry.h"
#include "softkey/text.h"

namespace softkey {
namespace {

PinCache g_cache;

// Secrets wiped when they go out of scope.
struct Secret {
  std::string value;
  ~Secret() { Wipe(value); }
};
struct SecretEntry : PinCache::Entry {
  ~SecretEntry() { Wipe(derived); }
};

std::string Prompt(PinKind kind, const KeyRecord& record, const std::string& description) {
  bool chinese = SpeaksChinese(record);
  std::string text;
  if (!description.empty()) text = description + "\n\n";
  std::string name = KeyName(record);
  switch (kind) {
    case PinKind::kCurrent:
      text += chinese ? "请输入软件UKey " + name + " 的PIN码" : "PIN of the soft key " + name;
      break;
    case PinKind::kNew:
      text += chinese ? "请输入软件UKey " + name + " 的新PIN码（6到16个字符）"
                      : "New PIN of the soft key " + name + " (6 to 16 characters)";
      break;
    case PinKind::kConfirm:
      text += chinese ? "请再次输入软件UKey " + name + " 的新PIN码" : "New PIN of the soft key " + name + ", again";
      break;
    case PinKind::kApproval:
      text += chinese ? "是否允许软件UKey " + name + " 执行此操作？" : "Allow the soft key " + name + " to do this?";
      break;
  }
  return text;
}

bool IsValidNewPin(const std::string& pin) {
  if (pin.size() < 6 || pin.size() > 16) return false;
  for (unsigned char c : pin) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

bool SpeaksChinese(const KeyRecord& record) { return record.language.rfind("zh", 0) == 0; }

std::string KeyName(const KeyRecord& record) {
  std::string name = record.serial;
  if (!record.label.empty() && record.label != record.serial) name += " (" + record.label + ")";
  return name;
}

std::string SealContext(const std::string& serial, const KeyPair& keys) {
  return "vasquill-softkey|" + serial + "|" + keys.publicKey;
}

PinState NewPinState(std::string_view pin, std::string* kek, std::string* derived) {
  PinState state;
  state.kdf = kPinKdf;
  state.salt = RandomBytes(16);
  std::string key = DerivePinKey(pin, state.salt, state.kdf);
  state.verifier = PinVerifier(key);
  state.triesLeft = kMaxPinTries;
  state.isDefault = pin == kDefaultPin;
  if (kek != nullptr) *kek = KeyEncryptionKey(key);
  if (derived != nullptr) {
    *derived = key;
  }
  Wipe(key);
  return state;
}

int32_t ResealKeys(KeyRecord& record, const std::string& oldKek, const std::string& newKek) {
  for (KeyPair* keys : {&record.sign, &record.pending, &record.encryption}) {
    if (!keys->Present()) continue;
    std::string context = SealContext(record.serial, *keys);
    std::optional<std::string> plain = Unseal(oldKek, keys->sealedPrivateKey, context);
    if (!plain) return kStoreCorrupt;
    keys->sealedPrivateKey = Seal(newKek, *plain, context);
    Wipe(*plain);
  }
  return kOk;
}

namespace {

// Moves record's PIN to the current derivation (a new salt and verifier, the
// private keys re-sealed); the tries and the default mark stay.  *derived is
// the old derived key on entry and the new one on return.
int32_t UpgradePinDerivation(KeyRecord& record, std::string_view pin, std::string* derived) {
  Secret oldKek{KeyEncryptionKey(*derived)};
  Secret newKek;
  Secret newDerived;
  PinState state = NewPinState(pin, &newKek.value, &newDerived.value);
  state.triesLeft = record.pin.triesLeft;
  state.isDefault = record.pin.isDefault;
  if (int32_t code = ResealKeys(record, oldKek.value, newKek.value); code != kOk) return code;
  record.pin = state;
  derived->swap(newDerived.value);
  return kOk;
}

}  // namespace

int32_t WithUnlockedKey(const std::string& serial, PinMode mode, const Describe& describe,
                        const UnlockedAction& action) {
  // A PIN state that changes under us (another thread resets the key or
  // changes its PIN) sends us round again, a few times at most.
  for (int round = 0; round < 3; ++round) {
    SecretEntry used;
    Secret pin;
    bool cached = mode != PinMode::kAlwaysAsk && round == 0 && g_cache.Use(serial, &used);
    if (!cached || mode == PinMode::kConfirm) {
      KeyRecord before;
      if (int32_t code = LoadRecord(serial, &before); code != kOk) return code;
      if (before.pin.triesLeft <= 0) return kPinLocked;
      std::string description = describe ? describe(before) : std::string();
      if (cached) {
        // The cached PIN unlocks; it never stands for the user's consent.
        if (int32_t code = AskApproval(serial, Prompt(PinKind::kApproval, before, description)); code != kOk) {
          return code;
        }
      } else {
        if (int32_t code = AskPin(PinKind::kCurrent, serial, Prompt(PinKind::kCurrent, before, description),
                                  &pin.value);
            code != kOk) {
          return code;
        }
        used.salt = before.pin.salt;
        used.derived = DerivePinKey(pin.value, before.pin.salt, before.pin.kdf);
      }
    }
    bool asked = !cached;

    WriteLock lock;
    if (int32_t code = lock.Acquire(); code != kOk) return code;
    KeyRecord record;
    if (int32_t code = LoadRecord(serial, &record); code != kOk) return code;
    if (record.pin.salt != used.salt) {
      ForgetPin(serial);
      continue;
    }
    if (record.pin.triesLeft <= 0) {
      ForgetPin(serial);
      return kPinLocked;
    }
    if (!SameSecret(PinVerifier(used.derived), record.pin.verifier)) {
      ForgetPin(serial);
      if (!asked) continue;  // a stale cache entry: ask
      --record.pin.triesLeft;
      if (int32_t code = SaveRecord(record); code != kOk) return code;
      return record.pin.triesLeft == 0 ? kPinLocked : kPinIncorrect;
    }
    bool changed = false;
    if (asked && record.pin.triesLeft != kMaxPinTries) {
      record.pin.triesLeft = kMaxPinTries;
      changed = true;
    }
    if (asked && record.pin.kdf != kPinKdf) {
      if (int32_t code = UpgradePinDerivation(record, pin.value, &used.derived); code != kOk) return code;
      used.salt = record.pin.salt;
      changed = true;
    }
    if (changed) {
      if (int32_t code = SaveRecord(record); code != kOk) return code;
    }
    if (asked) g_cache.Put(serial, used.salt, used.derived);
    Secret kek{KeyEncryptionKey(used.derived)};
    bool modified = false;
    int32_t code = action(record, kek.value, &modified);
    if (code == kOk && modified) code = SaveRecord(record);
    return code;
  }
  return kKeyChanged;
}

int32_t ApproveWithoutPin(const KeyRecord& record, const std::string& description) {
  return AskApproval(record.serial, Prompt(PinKind::kApproval, record, description));
}

int32_t ChangeKeyPin(const std::string& serial) {
  std::string oldKek;
  std::string oldSalt;
  KeyRecord shown;
  int32_t code = WithUnlockedKey(serial, PinMode::kAlwaysAsk, nullptr, [&](KeyRecord& record, const std::string& kek, bool*) {
    oldKek = kek;
    oldSalt = record.pin.salt;
    shown = record;
    return kOk;
  });
  if (code != kOk) return code;

  std::string newPin;
  std::string again;
  code = AskPin(PinKind::kNew, serial, Prompt(PinKind::kNew, shown, ""), &newPin);
  if (code == kOk) code = AskPin(PinKind::kConfirm, serial, Prompt(PinKind::kConfirm, shown, ""), &again);
  if (code == kOk && newPin != again) code = kPinMismatch;
  if (code == kOk && !IsValidNewPin(newPin)) code = kPinInvalid;
  Wipe(again);
  if (code != kOk) {
    Wipe(newPin);
    Wipe(oldKek);
    return code;
  }
  std::string newKek;
  std::string newDerived;
  PinState state = NewPinState(newPin, &newKek, &newDerived);
  Wipe(newPin);

  WriteLock lock;
  code = lock.Acquire();
  KeyRecord record;
  if (code == kOk) code = LoadRecord(serial, &record);
  if (code == kOk && record.pin.salt != oldSalt) code = kKeyChanged;
  // Every private key moves to the new key-encryption key.
  if (code == kOk) code = ResealKeys(record, oldKek, newKek);
  if (code == kOk) {
    record.pin = state;
    code = SaveRecord(record);
  }
  if (code == kOk) g_cache.Put(serial, state.salt, newDerived);
  Wipe(oldKek);
  Wipe(newKek);
  Wipe(newDerived);
  return code;
}

void ForgetPin(const std::string& serial) { g_cache.Forget(serial); }

void ForgetAllPins() { g_cache.ForgetAll(); }

bool PinCached(const std::string& serial, const std::string& salt) { return g_cache.Holds(serial, salt); }

}  // namespace softkey
