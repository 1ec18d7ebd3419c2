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

// How often a wait looks at the tokens present.
constexpr std::chrono::milliseconds kPollInterval(500);

std::mutex g_mutex;
std::condition_variable g_wake;
uint64_t g_stops = 0;          // StopTokenWaits calls so far
bool g_known_taken = false;    // whether g_known holds the first wait's tokens
std::set<std::string> g_known; // the tokens as last reported

int32_t PresentSerials(std::set<std::string>* serials) {
  std::vector<Token> tokens;
  if (int32_t code = PresentTokens(&tokens); code != softkey::kOk) return code;
  serials->clear();
  for (const Token& token : tokens) serials->insert(token.serial);
  return softkey::kOk;
}

}  // namespace

int32_t WaitForTokenEvent(int32_t* event, std::string* serial) {
  std::unique_lock<std::mutex> lock(g_mutex);
  const uint64_t stops = g_stops;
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
  }
  return softkey::kDetectionStopped;
}

void StopTokenWaits() {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_stops;
  g_wake.notify_all();
}

}  // namespace p11
