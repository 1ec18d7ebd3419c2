#include "softkey/pin_cache.h"

#include <openssl/crypto.h>

namespace softkey {

PinCache::Slot* PinCache::Live(const std::string& serial) {
  auto it = slots_.find(serial);
  if (it == slots_.end()) return nullptr;
  if (now_() - it->second.lastUse >= kIdleLimit) {
    Erase(it);
    return nullptr;
  }
  return &it->second;
}

void PinCache::Erase(std::map<std::string, Slot>::iterator it) {
  OPENSSL_cleanse(it->second.entry.derived.data(), it->second.entry.derived.size());
  slots_.erase(it);
}

bool PinCache::Use(const std::string& serial, Entry* entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot* slot = Live(serial);
  if (slot == nullptr) return false;
  slot->lastUse = now_();
  *entry = slot->entry;
  return true;
}

void PinCache::Put(const std::string& serial, const std::string& salt, const std::string& derived) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = slots_.find(serial); it != slots_.end()) Erase(it);
  slots_[serial] = Slot{Entry{salt, derived}, now_()};
}

bool PinCache::Holds(const std::string& serial, const std::string& salt) {
  std::lock_guard<std::mutex> lock(mutex_);
  Slot* slot = Live(serial);
  return slot != nullptr && slot->entry.salt == salt;
}

void PinCache::Forget(const std::string& serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = slots_.find(serial); it != slots_.end()) Erase(it);
}

void PinCache::ForgetAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  while (!slots_.empty()) Erase(slots_.begin());
}

}  // namespace softkey
