// The drive loop's decision, what it sends at a rate and when it wakes, and the keyboard node's terminal settings,
// without a master or a clock.
#include <gtest/gtest.h>

#include "drive_control.h"
#include "terminal_mode.h"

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
