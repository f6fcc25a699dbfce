// The drive loop's decision, what it sends at a rate and when it wakes, and the keyboard node's terminal settings,
// without a master or a clock.
#include <gtest/gtest.h>

#include "drive_control.h"
#include "terminal_mode.h"

#include <chrono>
#include <cstring>
#include <limits>
#include <string>

namespace
{
using vozevudu::decideDrive;
using vozevudu::DriveDecision;
using vozevudu::DriveSpeeds;
using vozevudu::Situation;

const ros::Time kStamp(1700000000, 250000000);
const DriveSpeeds kStopped = {0, 0, 0, 0};
const DriveSpeeds kUp = {-200, -200, -200, -200};

struct KeyRow
{
  char key;
  DriveSpeeds speeds;
  int wire[4];
};

class KeyTable : public testing::TestWithParam<KeyRow>
{
};

TEST_P(KeyTable, CursorKeyDrivesItsRowAndGoesOutWrapped)
{
  const KeyRow& row = GetParam();
  const DriveDecision d = decideDrive(row.key, kStamp, kStamp, kStopped);
  EXPECT_EQ(Situation::driving, d.situation);
  EXPECT_TRUE(d.speeds == row.speeds);
  EXPECT_FALSE(d.log_stop);
  const int wire[4] = {vozevudu::wire_speed(d.speeds.fl), vozevudu::wire_speed(d.speeds.fr),
                       vozevudu::wire_speed(d.speeds.bl), vozevudu::wire_speed(d.speeds.br)};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(row.wire[i], wire[i]) << "motor " << i;
}

INSTANTIATE_TEST_SUITE_P(CursorKeys, KeyTable,
                         testing::Values(KeyRow{'A', {-200, -200, -200, -200}, {56, 56, 56, 56}},
                                         KeyRow{'B', {200, 200, 200, 200}, {-56, -56, -56, -56}},
                                         KeyRow{'C', {-200, 200, -200, 200}, {56, -56, 56, -56}},
                                         KeyRow{'D', {200, -200, 200, -200}, {-56, 56, -56, 56}}),
                         [](const testing::TestParamInfo<KeyRow>& info) { return std::string(1, info.param.key); });

TEST(DriveDecision, OtherBytesHoldTheSpeedsWithoutCommanding)
{
  for (const char key : {'a', ' ', '\x1b', '[', 'E', '\0', '\xe9'})
  {
    const DriveDecision d = decideDrive(key, kStamp, kStamp + ros::Duration(0.1), kUp);
    EXPECT_EQ(Situation::holding, d.situation) << int(key);
    EXPECT_TRUE(d.speeds == kUp);
    EXPECT_FALSE(d.log_stop);
  }
}

TEST(DriveDecision, WindowIsStrictAtHalfASecond)
{
  const ros::Time last_ns = kStamp + ros::Duration(0, 499999999);
  EXPECT_EQ(Situation::driving, decideDrive('A', kStamp, last_ns, kStopped).situation);
  EXPECT_EQ(Situation::idle, decideDrive('A', kStamp, kStamp + ros::Duration(0.5), kUp).situation);
  EXPECT_EQ(Situation::idle, decideDrive('A', kStamp, kStamp + ros::Duration(7.0), kUp).situation);
}

// A key stamped at kStamp + ahead arrives at kStamp: where its window starts, whether it still counts
// 0.5 s after its arrival, and what is said of the clocks.
struct ClockCase
{
  const char* what;
  double ahead;
  double window_start;  // after kStamp
  vozevudu::ClockAgreement agreement;
};

TEST(KeyClock, KeyCountsAtMostHalfASecondAfterItArrived)
{
  using vozevudu::ClockAgreement;
  const ClockCase cases[] = {
      {"in sync", 0.0, 0.0, ClockAgreement::agree},
      {"50 ms ahead: tolerated", 0.05, 0.0, ClockAgreement::agree},
      {"51 ms ahead", 0.051, 0.0, ClockAgreement::ahead},
      {"an hour ahead", 3600.0, 0.0, ClockAgreement::ahead},
      {"behind 0.2 s", -0.2, -0.2, ClockAgreement::agree},
      {"behind just under 0.5 s", -0.499999999, -0.499999999, ClockAgreement::agree},
      {"behind 0.5 s: never counts", -0.5, -0.5, ClockAgreement::stale},
      {"behind an hour", -3600.0, -3600.0, ClockAgreement::stale},
  };
  for (const ClockCase& c : cases)
  {
    const ros::Time stamp = kStamp + ros::Duration(c.ahead);
    const ros::Time start = vozevudu::keyWindowStart(stamp, kStamp);
    EXPECT_EQ(kStamp + ros::Duration(c.window_start), start) << c.what;

    const vozevudu::ClockCheck check = vozevudu::checkClock(stamp, kStamp);
    EXPECT_EQ(c.agreement, check.agreement) << c.what;
    EXPECT_NEAR(c.ahead, check.offset, 1e-6) << c.what;

    // However far ahead the stamp, the key is over 0.5 s after it arrived.
    EXPECT_EQ(Situation::idle, decideDrive('A', start, kStamp + ros::Duration(0.5), kUp).situation) << c.what;
  }
}

TEST(KeyClock, ExtremeStampsNeitherOverflowNorCountLong)
{
  const ros::Time end_of_time(std::numeric_limits<uint32_t>::max(), 999999999);
  EXPECT_EQ(kStamp, vozevudu::keyWindowStart(end_of_time, kStamp));
  EXPECT_EQ(vozevudu::ClockAgreement::ahead, vozevudu::checkClock(end_of_time, kStamp).agreement);
  EXPECT_GT(vozevudu::checkClock(end_of_time, kStamp).offset, 2.5e9);
  EXPECT_EQ(vozevudu::ClockAgreement::stale, vozevudu::checkClock(ros::Time(0, 0), end_of_time).agreement);
}

TEST(DriveDecision, StopIsLoggedOnlyWhenSpeedsWereNotZero)
{
  const ros::Time late = kStamp + ros::Duration(1.0);
  const DriveDecision first = decideDrive('A', kStamp, late, kUp);
  EXPECT_EQ(Situation::idle, first.situation);
  EXPECT_TRUE(first.speeds == kStopped);
  EXPECT_TRUE(first.log_stop);

  const DriveDecision later = decideDrive('A', kStamp, late, first.speeds);
  EXPECT_TRUE(later.speeds == kStopped);
  EXPECT_FALSE(later.log_stop);

  // No key ever: last_time zero, clock far past the epoch.
  EXPECT_FALSE(decideDrive(0, ros::Time(0, 0), kStamp, kStopped).log_stop);
}

TEST(DriveDecision, StampAtTheEndOfTimeDoesNotOverflow)
{
  const ros::Time end_of_time(std::numeric_limits<uint32_t>::max(), 999999999);
  EXPECT_EQ(Situation::driving, decideDrive('B', end_of_time, kStamp, kStopped).situation);
  EXPECT_EQ(Situation::idle, decideDrive('B', ros::Time(0, 0), end_of_time, kUp).situation);
}

TEST(WireSpeed, TakesTheLowEightBits)
{
  EXPECT_EQ(-56, vozevudu::wire_speed(200));
  EXPECT_EQ(56, vozevudu::wire_speed(-200));
  EXPECT_EQ(0, vozevudu::wire_speed(0));
  EXPECT_EQ(-128, vozevudu::wire_speed(128));
  EXPECT_EQ(127, vozevudu::wire_speed(127));
}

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

TEST(KeyWindow, AnotherWindowKeepsAKeyThatLongAndSaysHowLongIsLeft)
{
  const ros::Duration window(0.7);
  EXPECT_EQ(Situation::driving, decideDrive('A', kStamp, kStamp + ros::Duration(0.6), kStopped, window).situation);
  EXPECT_EQ(Situation::idle, decideDrive('A', kStamp, kStamp + ros::Duration(0.7), kUp, window).situation);
  EXPECT_EQ(ros::Duration(0.1), vozevudu::keyTimeLeft(kStamp, kStamp + ros::Duration(0.6), window));
  EXPECT_EQ(ros::Duration(0, 1), vozevudu::keyTimeLeft(kStamp, kStamp + ros::Duration(0, 499999999)));
  EXPECT_EQ(ros::Duration(0, 0), vozevudu::keyTimeLeft(kStamp, kStamp + ros::Duration(0.5)));
  EXPECT_EQ(ros::Duration(0, 0), vozevudu::keyTimeLeft(ros::Time(0, 0), kStamp, window));
  // Stale by the key's own window: 0.6 s behind counts with 0.7 s.
  EXPECT_EQ(vozevudu::ClockAgreement::agree,
            vozevudu::checkClock(kStamp, kStamp + ros::Duration(0.6), window).agreement);
  EXPECT_EQ(vozevudu::ClockAgreement::stale, vozevudu::checkClock(kStamp, kStamp + ros::Duration(0.6)).agreement);
}

TEST(TerminalMode, RawClearsLineEditingAndEchoOnly)
{
  termios cooked;
  std::memset(&cooked, 0x5A, sizeof cooked);
  cooked.c_lflag = ICANON | ECHO | ISIG | IEXTEN | ECHOE;
  const termios raw = vozevudu::rawFromCooked(cooked);

  EXPECT_EQ(static_cast<tcflag_t>(ISIG | IEXTEN | ECHOE), raw.c_lflag);
  EXPECT_EQ(1, raw.c_cc[VEOL]);
  EXPECT_EQ(2, raw.c_cc[VEOF]);

  termios expected = cooked;
  expected.c_lflag = raw.c_lflag;
  expected.c_cc[VEOL] = 1;
  expected.c_cc[VEOF] = 2;
  EXPECT_EQ(0, std::memcmp(&expected, &raw, sizeof raw));
}

}  // namespace
