// How long a key counts, and what its stamp and the node's clock say of each other.
#include <gtest/gtest.h>

#include "decisions_fixture.h"
#include "vozevudu/decisions/drive.h"
#include "vozevudu/decisions/key_window.h"

#include <limits>

namespace
{
using decisions_fixture::kStamp;
using decisions_fixture::kStopped;
using decisions_fixture::kUp;
using vozevudu::decideDrive;
using vozevudu::DriveDecision;
using vozevudu::Situation;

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

// A key whose window starts at kStamp; the clock read at kStamp + before, then at kStamp + now.
struct ClockStepCase
{
  const char* what;
  bool key_dropped;
  double before;
  double now;
  bool drops_key;
  bool warn;
  Situation situation;  // of a pass at now, the key Up, dropped as the case says
};

TEST(ClockStep, AClockBackBehindTheKeyEndsItAtOnceAndForGood)
{
  const ClockStepCase cases[] = {
      {"forward", false, 0.1, 0.2, false, false, Situation::driving},
      {"standing", false, 0.2, 0.2, false, false, Situation::driving},
      {"back, still inside the window", false, 0.4, 0.1, false, false, Situation::driving},
      {"back to the stamp itself", false, 0.4, 0.0, false, false, Situation::driving},
      {"back 1 ns behind the stamp", false, 0.0, -0.000000001, true, true, Situation::idle},
      {"back 0.2 s, to before the stamp", false, 0.1, -0.1, true, true, Situation::idle},
      {"back 30 s", false, 0.2, -29.8, true, true, Situation::idle},
      {"back behind a key that no longer counted: dropped, nothing to say", false, 7.0, -1.0, true, false,
       Situation::idle},
      {"back behind a key dropped already, or before any key", true, 0.2, -29.8, false, false, Situation::idle},
      {"a key dropped already, the clock inside its window", true, 0.1, 0.2, false, false, Situation::idle},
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

    // Behind its window's start the key drives nothing, dropped or not.
    const DriveDecision d = decideDrive('A', kStamp, now, kUp, vozevudu::kMaxWaitTime, c.key_dropped);
    EXPECT_EQ(c.situation, d.situation) << c.what;
  }
  // Back further than a ros::Duration holds.
  const ros::Time late(4000000000, 0);
  const vozevudu::ClockStep far = vozevudu::clockStepBack(false, late, late + ros::Duration(0.1), ros::Time(0, 0));
  EXPECT_TRUE(far.drops_key && far.warn);
  EXPECT_NEAR(4000000000.1, far.back, 1e-3);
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

}  // namespace
