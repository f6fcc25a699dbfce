// The drive loop's decision, what it sends at a rate and when it wakes, and the keyboard node's terminal settings,
// without a master or a clock.
#include <gtest/gtest.h>

#include "vozevudu/decisions/drive.h"
#include "vozevudu/decisions/terminal_mode.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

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
};

class KeyTable : public testing::TestWithParam<KeyRow>
{
};

// The bytes each row goes out as: test_messages.cpp (Commands).
TEST_P(KeyTable, CursorKeyDrivesItsRow)
{
  const KeyRow& row = GetParam();
  const DriveDecision d = decideDrive(row.key, kStamp, kStamp, kStopped);
  EXPECT_EQ(Situation::driving, d.situation);
  EXPECT_TRUE(d.speeds == row.speeds);
  EXPECT_FALSE(d.log_stop);
}

INSTANTIATE_TEST_SUITE_P(CursorKeys, KeyTable,
                         testing::Values(KeyRow{'A', {-200, -200, -200, -200}}, KeyRow{'B', {200, 200, 200, 200}},
                                         KeyRow{'C', {-200, 200, -200, 200}}, KeyRow{'D', {200, -200, 200, -200}}),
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
      {"behind 5 s: a clock out of step", -5.0, -5.0, ClockAgreement::stale},
      {"behind just over 5 s: more likely a replay", -5.000000001, -5.000000001, ClockAgreement::far_behind},
      {"behind an hour", -3600.0, -3600.0, ClockAgreement::far_behind},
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
  EXPECT_EQ(vozevudu::ClockAgreement::far_behind, vozevudu::checkClock(ros::Time(0, 0), end_of_time).agreement);
}

// A stream of keys, each (stamp, arrival) in seconds after kStamp, and whether each came late over
// the link by KeyDelivery. A cursor key is three bytes stamped a few microseconds apart; a held
// key repeats every 30 ms.
struct DeliveryCase
{
  const char* what;
  std::vector<std::pair<double, double>> keys;
  std::vector<bool> late;
};

TEST(KeyDelivery, KeysTheLinkHeldBackAreToldFromAClockOffset)
{
  const std::vector<DeliveryCase> cases = {
      {"a clock 0.7 s behind, a held key", {{0.0, 0.7}, {0.03, 0.73}, {0.06, 0.76}}, {false, false, false}},
      {"a clock 0.7 s behind, one key's bytes",
       {{0.0, 0.7}, {0.000004, 0.700004}, {0.000008, 0.700008}},
       {false, false, false}},
      {"one key alone, long after the one before", {{0.0, 0.001}, {5.0, 5.7}}, {false, false}},
      {"a held key's repeats after a 2 s loss: the first delayed, the others with it",
       {{0.0, 0.001}, {0.03, 2.0}, {0.030004, 2.000004}, {0.06, 2.0001}, {0.09, 2.0002}},
       {false, true, true, true, true}},
      {"keys on time again after the burst",
       {{0.0, 2.0}, {0.03, 2.0001}, {2.03, 2.031}, {2.06, 2.061}},
       {false, true, true, false}},
      {"a link that keeps its delay (20 ms each key)",
       {{0.0, 0.02}, {0.03, 0.05}, {0.06, 0.08}},
       {false, false, false}},
  };
  for (const DeliveryCase& c : cases)
  {
    vozevudu::KeyDelivery delivery;
    for (std::size_t i = 0; i < c.keys.size(); ++i)
    {
      const bool late =
          delivery.late(kStamp + ros::Duration(c.keys[i].first), kStamp + ros::Duration(c.keys[i].second));
      EXPECT_EQ(c.late[i], late) << c.what << ", key " << i;
    }
  }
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

// Under simulated time whose /clock has lost its last publisher, now stands still for good.
TEST(DriveDecision, KeyCountingWhenTheClockCanNoLongerMoveIsDroppedUntilANewKey)
{
  const ros::Time now = kStamp + ros::Duration(0.2);
  const ros::Time old_key(100, 0);
  EXPECT_TRUE(vozevudu::dropsKey(false, false, kStamp, now)) << "a key counting";
  EXPECT_FALSE(vozevudu::dropsKey(false, true, kStamp, now)) << "a clock that stands still, its publisher there";
  EXPECT_FALSE(vozevudu::dropsKey(true, false, kStamp, now)) << "dropped already";
  EXPECT_FALSE(vozevudu::dropsKey(false, false, old_key, now)) << "no key counts: nothing to drop";

  // Dropped, the key stops the robot once, and no clock brings it back, not even one that starts
  // again from before its end.
  const DriveDecision stop = decideDrive('A', kStamp, now, kUp, vozevudu::kMaxWaitTime, true);
  EXPECT_EQ(Situation::idle, stop.situation);
  EXPECT_TRUE(stop.speeds == kStopped);
  EXPECT_TRUE(stop.log_stop);
  EXPECT_EQ(Situation::idle, decideDrive('A', kStamp, kStamp, kStopped, vozevudu::kMaxWaitTime, true).situation);
  EXPECT_FALSE(decideDrive('A', kStamp, kStamp, kStopped, vozevudu::kMaxWaitTime, true).log_stop);
  EXPECT_EQ(Situation::idle, decideDrive('x', kStamp, kStamp, kStopped, vozevudu::kMaxWaitTime, true).situation)
      << "no holding either";
}

TEST(DriveDecision, StampAtTheEndOfTimeDoesNotOverflow)
{
  // A window that starts after now belongs to a clock that has since gone back: it does not count,
  // and has no time left, however far back (a ros::Duration holds less than 2^31 s).
  const ros::Time end_of_time(std::numeric_limits<uint32_t>::max(), 999999999);
  EXPECT_EQ(Situation::idle, decideDrive('B', end_of_time, kStamp, kStopped).situation);
  EXPECT_EQ(ros::Duration(0, 0), vozevudu::keyTimeLeft(end_of_time, ros::Time(0, 0)));
  EXPECT_EQ(Situation::idle, decideDrive('B', ros::Time(0, 0), end_of_time, kUp).situation);
}

// A key whose window starts at kStamp; the clock read at kStamp + before, then at kStamp + now.
struct ClockStepCase
{
  const char* what;
  bool key_dropped;
  double before;
  double now;
  bool drops_key;
  bool warn;
};

TEST(ClockStep, AClockBackBehindTheKeyEndsItAtOnceAndForGood)
{
  const ClockStepCase cases[] = {
      {"forward", false, 0.1, 0.2, false, false},
      {"standing", false, 0.2, 0.2, false, false},
      {"back, still inside the window", false, 0.4, 0.1, false, false},
      {"back to the stamp itself", false, 0.4, 0.0, false, false},
      {"back 1 ns behind the stamp", false, 0.0, -0.000000001, true, true},
      {"back 0.2 s, to before the stamp", false, 0.1, -0.1, true, true},
      {"back 30 s", false, 0.2, -29.8, true, true},
      {"back behind a key that no longer counted: dropped, nothing to say", false, 7.0, -1.0, true, false},
      {"back behind a key dropped already, or before any key", true, 0.2, -29.8, false, false},
  };
  for (const ClockStepCase& c : cases)
  {
    const ros::Time before = kStamp + ros::Duration(c.before);
    const ros::Time now = kStamp + ros::Duration(c.now);
    const vozevudu::ClockStep step = vozevudu::clockStepBack(c.key_dropped, kStamp, before, now);
    EXPECT_EQ(c.drops_key, step.drops_key) << c.what;
    EXPECT_EQ(c.warn, step.warn) << c.what;
    if (step.drops_key)
      EXPECT_NEAR(c.before - c.now, step.back, 1e-6) << c.what;

    // Behind its window's start the key drives nothing, dropped or not, and the stop is logged.
    const DriveDecision d = decideDrive('A', kStamp, now, kUp, vozevudu::kMaxWaitTime, c.key_dropped);
    EXPECT_EQ(c.drops_key || c.key_dropped || c.now >= 0.5 ? Situation::idle : Situation::driving, d.situation)
        << c.what;
  }
  // Back further than a ros::Duration holds.
  const ros::Time late(4000000000, 0);
  const vozevudu::ClockStep far = vozevudu::clockStepBack(false, late, late + ros::Duration(0.1), ros::Time(0, 0));
  EXPECT_TRUE(far.drops_key && far.warn);
  EXPECT_NEAR(4000000000.1, far.back, 1e-3);
}

TEST(WireSpeed, TakesTheLowEightBits)
{
  // {speed, on the wire}: +-200 go out as -+56, which the robot's firmware expects.
  const int cases[][2] = {{200, -56}, {-200, 56}, {0, 0}, {127, 127}, {128, -128}, {-129, 127}, {255, -1}, {263, 7}};
  for (const auto& c : cases)
    EXPECT_EQ(c[1], vozevudu::wire_speed(c[0])) << c[0];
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

// A desktop's repeat as learned: 0.66 s, then every 40 ms; no jitter, and keys that arrive at once.
vozevudu::KeyRepeat learnedRepeat(double jitter = 0, double lateness = 0)
{
  vozevudu::KeyRepeat repeat;
  repeat.learned = true;
  repeat.delay = ros::Duration(0.66);
  repeat.interval = ros::Duration(0.04);
  repeat.jitter = ros::Duration(jitter);
  repeat.lateness = ros::Duration(lateness);
  return repeat;
}

struct RepeatCase
{
  const char* what;
  vozevudu::KeyRepeat repeat;
  int position;
  double gap;
  vozevudu::KeyKind kind;
  double window;  // with a max_wait of 0.5 s
};

TEST(KeyRepeat, EachByteCountsUntilItsNextRepeatCouldCome)
{
  using vozevudu::KeyKind;
  const vozevudu::KeyRepeat none;
  vozevudu::KeyRepeat quick = learnedRepeat();
  quick.delay = ros::Duration(0.25);
  vozevudu::KeyRepeat slow = learnedRepeat();
  slow.delay = ros::Duration(1.2);
  vozevudu::KeyRepeat tap_delay = learnedRepeat();
  tap_delay.delay = ros::Duration(0.5);
  vozevudu::KeyRepeat tap_delay_jitter = tap_delay;
  tap_delay_jitter.jitter = ros::Duration(0.1);
  const RepeatCase cases[] = {
      {"nothing learned: every byte counts max_wait", none, 1, 0.66, KeyKind::press, 0.5},
      {"nothing learned: later bytes too", none, 2, 0.04, KeyKind::press, 0.5},
      // Press: delay + tolerance + slack, at least max_wait and at most twice that.
      {"a hold's first byte", learnedRepeat(), 0, 0, KeyKind::press, 0.66 + 0.02 + 0.02},
      {"a press before a quick delay counts max_wait", quick, 0, 0, KeyKind::press, 0.5},
      {"a press before a slow delay counts twice max_wait", slow, 0, 0, KeyKind::press, 1.0},
      {"a press counts the lateness seen too", learnedRepeat(0, 0.03), 0, 0, KeyKind::press, 0.66 + 0.02 + 0.03 + 0.02},
      // Repeat: interval + tolerance + slack, at most max_wait.
      {"the first repeat, on time", learnedRepeat(), 1, 0.66, KeyKind::repeat, 0.04 + 0.02 + 0.02},
      {"the first repeat, 20 ms late", learnedRepeat(), 1, 0.68, KeyKind::repeat, 0.08},
      {"the first repeat, 20 ms early", learnedRepeat(), 1, 0.64, KeyKind::repeat, 0.08},
      {"21 ms after the delay: a press", learnedRepeat(), 1, 0.681, KeyKind::press, 0.70},
      {"a later repeat, on time", learnedRepeat(), 2, 0.04, KeyKind::repeat, 0.08},
      {"a later repeat 20 ms late", learnedRepeat(), 2, 0.06, KeyKind::repeat, 0.08},
      {"a later byte 21 ms late: a press", learnedRepeat(), 2, 0.061, KeyKind::press, 0.70},
      {"the interval after a hold's first byte: a press", learnedRepeat(), 1, 0.04, KeyKind::press, 0.70},
      {"the delay after a later byte: a press", learnedRepeat(), 2, 0.66, KeyKind::press, 0.70},
      // Two taps 0.3 s apart at a delay of 0.5 s are two presses, even with all the jitter a quarter
      // of the delay allows.
      {"a second tap 0.3 s after the first", tap_delay, 1, 0.3, KeyKind::press, 0.54},
      {"a second tap, much jitter seen", tap_delay_jitter, 1, 0.3, KeyKind::press, 0.5 + 0.125 + 0.02},
      // Jitter widens the tolerance by twice itself, up to one interval.
      {"5 ms of jitter: 30 ms late is a repeat", learnedRepeat(0.005), 2, 0.07, KeyKind::repeat, 0.04 + 0.03 + 0.02},
      {"much jitter: up to one interval late", learnedRepeat(0.05), 2, 0.08, KeyKind::repeat, 0.04 + 0.04 + 0.02},
      {"much jitter: past one interval late, a press", learnedRepeat(0.05), 2, 0.081, KeyKind::press,
       0.66 + 0.12 + 0.02},
      {"a repeat counts the lateness seen", learnedRepeat(0, 0.025), 2, 0.04, KeyKind::repeat, 0.105},
      {"a repeat never counts more than max_wait", learnedRepeat(0, 0.6), 2, 0.04, KeyKind::repeat, 0.5},
  };
  for (const RepeatCase& c : cases)
  {
    const KeyKind kind = vozevudu::repeatKind(c.repeat, c.position, ros::Duration(c.gap));
    EXPECT_EQ(c.kind, kind) << c.what;
    EXPECT_NEAR(c.window, vozevudu::keyWindow(kind, c.repeat, ros::Duration(0.5)).toSec(), 1e-9) << c.what;
  }
}

// Feeds a learner bytes of one key, stamped at the given seconds after kStamp and arriving late
// seconds after their stamp; the window of each.
std::vector<vozevudu::RepeatLearner::Heard> feed(vozevudu::RepeatLearner& learner, char key,
                                                 const std::vector<double>& at, double late = 0)
{
  std::vector<vozevudu::RepeatLearner::Heard> heard;
  for (const double t : at)
  {
    const ros::Time stamp = kStamp + ros::Duration(t);
    heard.push_back(learner.heard(key, stamp, stamp + ros::Duration(late), ros::Duration(0.5)));
  }
  return heard;
}

// A held key as a terminal sends it: the press at start, a repeat after delay, then one every interval
// up to start + hold.
std::vector<double> hold(double start, double delay, double interval, double length)
{
  std::vector<double> at = {start};
  for (double t = start + delay; t <= start + length + 1e-9; t += interval)
    at.push_back(t);
  return at;
}

TEST(KeyRepeat, AHeldKeyTeachesItsRepeatAndTheNextHoldCountsRepeatsShort)
{
  vozevudu::RepeatLearner learner;
  const std::vector<vozevudu::RepeatLearner::Heard> first = feed(learner, 'A', hold(0, 0.66, 0.04, 2.0));
  // Until a hold has shown kTeachingGaps steady gaps after its first repeat, each byte counts max_wait.
  for (int i = 0; i < 1 + 1 + vozevudu::kTeachingGaps - 1; ++i)
    EXPECT_EQ(ros::Duration(0.5), first[i].window) << i;
  const size_t taught = 1 + 1 + vozevudu::kTeachingGaps - 1;
  EXPECT_TRUE(first[taught].changed);
  for (size_t i = taught + 1; i < first.size(); ++i)
  {
    EXPECT_FALSE(first[i].changed) << i;
    EXPECT_EQ(vozevudu::KeyKind::repeat, first[i].kind) << i;
  }
  ASSERT_TRUE(learner.repeat().learned);
  EXPECT_NEAR(0.66, learner.repeat().delay.toSec(), 1e-6);
  EXPECT_NEAR(0.04, learner.repeat().interval.toSec(), 1e-6);

  // The next hold: its press counts past its first repeat, and every repeat past the next.
  const std::vector<vozevudu::RepeatLearner::Heard> second = feed(learner, 'A', hold(3.0, 0.66, 0.04, 2.0));
  EXPECT_EQ(vozevudu::KeyKind::press, second[0].kind);
  EXPECT_GT(second[0].window, ros::Duration(0.66));
  for (size_t i = 1; i < second.size(); ++i)
  {
    EXPECT_EQ(vozevudu::KeyKind::repeat, second[i].kind) << i;
    EXPECT_GT(second[i].window, ros::Duration(0.04)) << i;
    EXPECT_LT(second[i].window, ros::Duration(0.1)) << i;
  }
  // Let go and pressed again just the delay after the last repeat: a press, since a first repeat
  // follows a press. Another key is a press too.
  EXPECT_EQ(vozevudu::KeyKind::press, feed(learner, 'A', {hold(3.0, 0.66, 0.04, 2.0).back() + 0.66})[0].kind);
  EXPECT_EQ(vozevudu::KeyKind::press, feed(learner, 'D', {7.0})[0].kind);
}

TEST(KeyRepeat, SequenceOpeningBytesCountMaxWaitAndLeaveTheHoldAlone)
{
  vozevudu::RepeatLearner learner;
  std::vector<vozevudu::RepeatLearner::Heard> heard;
  for (const double t : hold(0, 0.5, 0.033, 1.5))
  {
    const ros::Time stamp = kStamp + ros::Duration(t);
    for (const char byte : {'\x1b', '['})
    {
      const vozevudu::RepeatLearner::Heard opening = learner.heard(byte, stamp, stamp, ros::Duration(0.5));
      EXPECT_EQ(ros::Duration(0.5), opening.window);
      EXPECT_FALSE(opening.changed);
    }
    heard.push_back(learner.heard('A', stamp + ros::Duration(0, 20000), stamp, ros::Duration(0.5)));
  }
  ASSERT_TRUE(learner.repeat().learned);
  EXPECT_NEAR(0.5, learner.repeat().delay.toSec(), 1e-6);
  EXPECT_NEAR(0.033, learner.repeat().interval.toSec(), 1e-6);
  EXPECT_EQ(vozevudu::KeyKind::repeat, heard.back().kind);
}

TEST(KeyRepeat, TapsAndUnevenBytesTeachNothing)
{
  vozevudu::RepeatLearner learner;
  // A person tapping as fast as one does: about 8 a second, never quite evenly.
  feed(learner, 'A', {0, 0.13, 0.25, 0.39, 0.5, 0.64, 0.76, 0.9, 1.01, 1.15, 1.27});
  // Even bytes, but slower than any desktop repeats.
  feed(learner, 'A', {3, 3.2, 3.4, 3.6, 3.8, 4.0, 4.2, 4.4, 4.6, 4.8});
  // Bytes of two keys in turn.
  std::vector<double> at = hold(6, 0.5, 0.03, 1.0);
  for (size_t i = 0; i < at.size(); ++i)
    feed(learner, i % 2 ? 'A' : 'B', {at[i]});
  EXPECT_FALSE(learner.repeat().learned);
  for (const vozevudu::RepeatLearner::Heard& heard : feed(learner, 'A', {8, 8.5, 8.53}))
    EXPECT_EQ(ros::Duration(0.5), heard.window);
}

TEST(KeyRepeat, TapsBeforeAHoldAndAChangedSettingAreLearnedAfresh)
{
  vozevudu::RepeatLearner learner;
  // Two taps, the second held: its repeat starts the hold.
  std::vector<double> at = {0, 0.3};
  for (const double t : hold(0.3, 0.6, 0.04, 1.0))
  {
    if (t > 0.3)
      at.push_back(t);
  }
  feed(learner, 'A', at);
  ASSERT_TRUE(learner.repeat().learned);
  EXPECT_NEAR(0.6, learner.repeat().delay.toSec(), 1e-6);

  // The person changes the desktop's setting: the next hold that shows it teaches it, and says so.
  const std::vector<vozevudu::RepeatLearner::Heard> changed = feed(learner, 'A', hold(5, 0.25, 0.02, 1.0));
  EXPECT_EQ(1, std::count_if(changed.begin(), changed.end(), [](const auto& heard) { return heard.changed; }));
  EXPECT_NEAR(0.25, learner.repeat().delay.toSec(), 1e-6);
  EXPECT_NEAR(0.02, learner.repeat().interval.toSec(), 1e-6);
  const std::vector<vozevudu::RepeatLearner::Heard> next = feed(learner, 'A', hold(8, 0.25, 0.02, 0.5));
  EXPECT_EQ(vozevudu::KeyKind::repeat, next.back().kind);
  EXPECT_EQ(ros::Duration(0.5), next.front().window);
}

TEST(KeyRepeat, JitterAndLatenessSeenWidenTheWindowsSoThatAHoldNeverBreaks)
{
  // Bytes reaching the keyboard node up to 30 ms late, in order, and this node 20 ms after their
  // stamps; a learning hold and 20 more, for several draws of the jitter. An uneven gap early in a
  // hold must neither break it nor teach a delay of one interval.
  for (unsigned draw = 1; draw <= 10; ++draw)
  {
    vozevudu::RepeatLearner learner;
    unsigned seed = draw;
    auto jittered = [&seed](std::vector<double> at)
    {
      double previous = -1;
      for (double& t : at)
      {
        seed = seed * 1103515245u + 12345u;
        t = std::max(previous + 0.001, t + 0.03 * ((seed >> 16) % 1000) / 1000.0);
        previous = t;
      }
      return at;
    };
    feed(learner, 'A', jittered(hold(0, 0.5, 0.033, 2.0)), 0.02);
    ASSERT_TRUE(learner.repeat().learned) << "draw " << draw;
    EXPECT_NEAR(0.033, learner.repeat().interval.toSec(), 0.005) << "draw " << draw;
    EXPECT_GT(learner.repeat().jitter, ros::Duration(0.01)) << "draw " << draw;
    EXPECT_NEAR(0.02, learner.repeat().lateness.toSec(), 1e-6) << "draw " << draw;
    for (int round = 0; round < 20; ++round)
    {
      const std::vector<double> at = jittered(hold(3.0 * (round + 1), 0.5, 0.033, 2.0));
      const std::vector<vozevudu::RepeatLearner::Heard> heard = feed(learner, 'A', at, 0.02);
      for (size_t i = 0; i + 1 < at.size(); ++i)
        ASSERT_GT(heard[i].window.toSec(), at[i + 1] - at[i] + 0.02)
            << "draw " << draw << ", round " << round << ", byte " << i;
      EXPECT_NEAR(0.5, learner.repeat().delay.toSec(), 0.031) << "draw " << draw << ", round " << round;
      EXPECT_LT(heard.back().window, ros::Duration(0.12)) << "draw " << draw << ", round " << round;
    }
  }
}

// The local flags of a terminal as the keyboard node finds it, and as it reads keys under them.
struct LocalFlagsCase
{
  const char* what;
  tcflag_t found;
  tcflag_t raw;
};

TEST(TerminalMode, RawClearsLineEditingAndEchoOnly)
{
  const LocalFlagsCase cases[] = {
      {"a terminal's defaults", ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN | ECHOCTL | ECHOKE,
       ECHOE | ECHOK | ISIG | IEXTEN | ECHOCTL | ECHOKE},
      {"signals off stay off", ICANON | ECHO | NOFLSH, NOFLSH},
      {"already without line editing and echo", ISIG | IEXTEN, ISIG | IEXTEN},
      {"none set", 0, 0},
  };
  for (const LocalFlagsCase& c : cases)
  {
    termios found;
    std::memset(&found, 0x5A, sizeof found);
    found.c_lflag = c.found;
    const termios raw = vozevudu::rawFromCooked(found);
    EXPECT_EQ(c.raw, raw.c_lflag) << c.what;
    EXPECT_EQ(1, raw.c_cc[VEOL]) << c.what;
    EXPECT_EQ(2, raw.c_cc[VEOF]) << c.what;

    // Every other byte as found: the other flags, control characters (VMIN and VTIME among them)
    // and line speeds.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&raw);
    const size_t lflag = offsetof(termios, c_lflag);
    const size_t eol = offsetof(termios, c_cc) + VEOL;
    const size_t eof = offsetof(termios, c_cc) + VEOF;
    for (size_t i = 0; i < sizeof raw; ++i)
      if ((i < lflag || i >= lflag + sizeof(tcflag_t)) && i != eol && i != eof)
        EXPECT_EQ(0x5A, bytes[i]) << c.what << ", byte " << i;
  }
}

}  // namespace
