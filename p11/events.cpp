#include "p11/events.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "p11/token.h"
#include "softkey/errors.h"

namespace p11 {
namespace {

// How often a wait looks at the tokens present, and how often at most it
// re-initialises the module to see tokens that some modules show only to a
// new initialisation.
constexpr std::chrono::milliseconds kPollInterval(500);
constexpr std::chrono::seconds kReinitializeInterval(2);

std::mutex g_mutex;
std::condition_variable g_wake;
uint64_t g_stops = 0;          // StopTokenWaits calls so far
bool g_known_taken = false;    // whether g_known holds the first wait's tokens
std::set<std::string> g_known; // the tokens as last reported
std::chrono::steady_clock::time_point g_reinitialized;  // when a wait last re-initialised the module

int32_t PresentSerials(std::set<std::string>* serials) {
  std::vector<Token> tokens;
  if (int32_t code = PresentTokens(&tokens); code != softkey::kOk) return code;
  serials->clear();
  for (const Token& token : tokens) serials->insert(token.serial);
  return softkey::kOk;
}

// Re-initialises the module when kReinitializeInterval has passed since a wait
// last did; g_mutex held.
void ReinitializeWhenDue() {
  const auto now = std::chrono::steady_clock::now();
  if (now - g_reinitialized >= kReinitializeInterval && ReinitializeModuleIfIdle()) g_reinitialized = now;
}

}  // namespace

int32_t WaitForTokenEvent(int32_t* event, std::string* serial) {
  std::unique_lock<std::mutex> lock(g_mutex);
  const uint64_t stops = g_stops;
  ReinitializeWhenDue();
  if (!g_known_taken) {
    if (int32_t code = PresentSerials(&g_known); code != softkey::kOk) return code;
    g_known_taken = true;
  }
  while (g_stops == stops) {
    std::set<std::string> present;
    if (int32_t code = PresentSerials(&present); code != softkey::kOk) return code;
    // One difference per wait, insertions first.
    for (const std::string& candidate : present) {
      if (g_known.insert(candidate).second) {
        *event = softkey::kEventInserted;
        *serial = candidate;
        return softkey::kOk;
      }
    }
    for (const std::string& candidate : g_known) {
      if (!present.contains(candidate)) {
        *event = softkey::kEventRemoved;
        *serial = candidate;
        g_known.erase(candidate);
        return softkey::kOk;
      }
    }
    g_wake.wait_for(lock, kPollInterval);
    ReinitializeWhenDue();
  }
  return softkey::kDetectionStopped;
}

void StopTokenWaits() {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_stops;
  g_wake.notify_all();
}

}  // namespace p11
