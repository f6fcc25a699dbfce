// What a drive loop at a rate sends on each pass, and until when it waits.
#include <gtest/gtest.h>

#include "vozevudu/decisions/rate_pass.h"

#include <chrono>

namespace
{
using vozevudu::Situation;

// A loop at a rate (10 ms): what each pass sends, and until when it may wait for a key. Times in
// ms on a steady clock; key_left 0: no end of the key known on that clock.
const std::chrono::steady_clock::time_point kSteady(std::chrono::hours(1000));
const int kForever = -1;  // no wake but a callback's

struct RatePassCase
{
  const char* what;
  Situation situation;
  bool changed;
  int now_ms;
  int heartbeat_ms;
  int key_left_ms;
  bool publish;
  int next_heartbeat_ms;
  int wake_ms;
};

TEST(CommandRate, ChangesGoOutAtOnceAndOtherwiseOneAPeriod)
{
  const RatePassCase cases[] = {
      {"idle, before the heartbeat", Situation::idle, false, 3, 10, 0, false, 10, 10},
      {"idle, the heartbeat due", Situation::idle, false, 10, 10, 0, true, 20, 20},
      {"idle, woken a little late: the grid holds", Situation::idle, false, 12, 10, 0, true, 20, 20},
      {"a period late: the grid starts afresh, none made up", Situation::idle, false, 35, 10, 0, true, 45, 45},
      {"a key arrives: at once, the grid afresh", Situation::driving, true, 4, 10, 500, true, 14, 14},
      {"the key repeated: nothing more", Situation::driving, false, 6, 14, 498, false, 14, 14},
      {"driving, heartbeat", Situation::driving, false, 14, 14, 490, true, 24, 24},
      {"the key ends before the heartbeat: wake for it", Situation::driving, false, 20, 24, 1, false, 24, 21},
      {"the key's end: zero at once", Situation::idle, true, 21, 24, 0, true, 31, 31},
      {"holding: nothing, awake for the key's end", Situation::holding, false, 30, 31, 500, false, 31, 530},
      {"holding past the heartbeat: still nothing", Situation::holding, true, 40, 31, 490, false, 31, 530},
      {"holding under simulated time: only a callback wakes", Situation::holding, false, 40, 31, 0, false, 31,
       kForever},
      {"the same row after holding: the heartbeat overdue", Situation::driving, false, 300, 31, 400, true, 310, 310},
      {"first pass: sent at once", Situation::idle, true, 0, 0, 0, true, 10, 10},
  };
  const std::chrono::steady_clock::duration period = std::chrono::milliseconds(10);
  const auto at = [](int ms) { return kSteady + std::chrono::milliseconds(ms); };
  for (const RatePassCase& c : cases)
  {
    const vozevudu::RatePass pass = vozevudu::planRatePass(c.situation, c.changed, at(c.now_ms), at(c.heartbeat_ms),
                                                           period, std::chrono::milliseconds(c.key_left_ms));
    EXPECT_EQ(c.publish, pass.publish) << c.what;
    EXPECT_EQ(at(c.next_heartbeat_ms), pass.heartbeat) << c.what;
    EXPECT_EQ(c.wake_ms == kForever ? std::chrono::steady_clock::time_point::max() : at(c.wake_ms), pass.wake)
        << c.what;
  }
}

}  // namespace
