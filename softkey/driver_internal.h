#pragma once

// Helpers shared by the driver's exports.

#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "softkey/crypto.h"
#include "softkey/errors.h"
#include "softkey/store.h"
#include "softkey/text.h"

namespace softkey {

// The driver's only key type (keyType, nKeyType) and hash type (SGD_SM3 of
// GM/T 0006).
inline constexpr int32_t kKeyTypeSm2 = 1;
inline constexpr int32_t kHashSm3 = 1;
// certType.
inline constexpr int32_t kCertSign = 1;
inline constexpr int32_t kCertEncryption = 2;

inline constexpr const char* kDriverVersion = "1.0.0";
inline constexpr const char* kFirmwareVersion = "1.0.0";

// The serial number of a text-in argument: kOk, kInvalidArgument (null) or
// kInvalidSerial.
int32_t TakeSerial(const char* szSN, std::string* serial);

// Reads the store of serial, changes it with change and saves it, under the
// WriteLock; nothing is saved when change fails.
template <typename Change>
int32_t ModifyRecord(const std::string& serial, Change&& change) {
  WriteLock lock;
  if (int32_t code = lock.Acquire(); code != kOk) return code;
  KeyRecord record;
  if (int32_t code = LoadRecord(serial, &record); code != kOk) return code;
  if (int32_t code = change(record); code != kOk) return code;
  return SaveRecord(record);
}

// The private key of a pair, unsealed with the key-encryption key; null when
// the store's key does not open.
ossl::UniquePtr<EVP_PKEY> OpenPrivateKey(const std::string& kek, const std::string& serial,
                                         const KeyPair& keys);

// A key pair's private key sealed for the store.
KeyPair SealKeyPair(const std::string& kek, const std::string& serial, EVP_PKEY* key);

// A fresh record for serial: default PIN, no keys; *kek the default PIN's
// key-encryption key when not null.
KeyRecord NewRecord(const std::string& serial, std::string* kek);

// Readies a fresh record (default PIN, whose key-encryption key is kek)
// before it replaces a key; a failure leaves the key as it was.
using PrepareFreshKey = std::function<int32_t(KeyRecord& fresh, const std::string& kek)>;

// Creates key serial, or resets it: a key that exists is reset only with its
// PIN, asked even when one is cached, in a prompt that says what is deleted;
// a key whose PIN is locked or whose store is damaged, with the user's
// approval.  prepare (may be null) readies the fresh record.
int32_t ReplaceKey(const std::string& serial, const PrepareFreshKey& prepare);

}  // namespace softkey
