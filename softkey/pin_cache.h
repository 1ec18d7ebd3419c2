#pragma once

// The PINs a user has entered, kept as their derived keys (never the PIN
// itself) with the salt they were derived with; each is forgotten after five
// minutes without use.

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace softkey {

class PinCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kIdleLimit = std::chrono::minutes(5);

  struct Entry {
    std::string salt;
    std::string derived;
  };

  explicit PinCache(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}
  ~PinCache() { ForgetAll(); }
  PinCache(const PinCache&) = delete;
  PinCache& operator=(const PinCache&) = delete;

  // The entry of serial, when one is there and not idle too long; a use that
  // restarts its idle time.
  bool Use(const std::string& serial, Entry* entry);
  void Put(const std::string& serial, const std::string& salt, const std::string& derived);
  // Whether a live entry for serial with that salt is there (not a use).
  bool Holds(const std::string& serial, const std::string& salt);
  void Forget(const std::string& serial);
  void ForgetAll();

 private:
  struct Slot {
    Entry entry;
    Clock::time_point lastUse;
  };
  // Drops serial's slot when it has been idle too long; the slot, or null.
  Slot* Live(const std::string& serial);
  void Erase(std::map<std::string, Slot>::iterator it);

  std::function<Clock::time_point()> now_;
  std::mutex mutex_;
  std::map<std::string, Slot> slots_;
};

}  // namespace softkey
