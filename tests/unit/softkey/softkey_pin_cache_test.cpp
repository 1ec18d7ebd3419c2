// The PIN cache's idle limit, on a clock the test moves.

#include "softkey/pin_cache.h"

#include <gtest/gtest.h>

namespace softkey {
namespace {

using namespace std::chrono_literals;

TEST(PinCacheTest, AnEntryLastsFiveMinutesFromItsLastUse) {
  PinCache::Clock::time_point now{};
  PinCache cache([&now] { return now; });
  cache.Put("SK0001", "salt", "derived");
  PinCache::Entry entry;
  now += 4min + 59s;
  ASSERT_TRUE(cache.Use("SK0001", &entry));  // a use restarts the five minutes
  EXPECT_EQ(entry.derived, "derived");
  now += 4min + 59s;
  EXPECT_TRUE(cache.Holds("SK0001", "salt"));
  EXPECT_FALSE(cache.Holds("SK0001", "other salt"));
  now += 1s;  // Holds is no use: five minutes since the last one
  EXPECT_FALSE(cache.Holds("SK0001", "salt"));
  EXPECT_FALSE(cache.Use("SK0001", &entry));
  // Put starts afresh; Forget and ForgetAll end it at once.
  cache.Put("SK0001", "salt", "derived");
  cache.Put("SK0002", "salt", "derived");
  EXPECT_TRUE(cache.Use("SK0001", &entry));
  cache.Forget("SK0001");
  EXPECT_FALSE(cache.Use("SK0001", &entry));
  EXPECT_TRUE(cache.Holds("SK0002", "salt"));
  cache.ForgetAll();
  EXPECT_FALSE(cache.Holds("SK0002", "salt"));
}

}  // namespace
}  // namespace softkey
