// The key repeat learned from held keys, and the window each byte counts by it.
#include <gtest/gtest.h>

#include "decisions_fixture.h"
#include "vozevudu/decisions/drive.h"
#include "vozevudu/decisions/key_repeat.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

namespace
{
using decisions_fixture::kStamp;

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
  // Until a hold has shown six steady gaps after its first repeat (its eighth byte), each byte counts
  // max_wait.
  for (int i = 0; i < 7; ++i)
    EXPECT_EQ(ros::Duration(0.5), first[i].window) << i;
  const size_t taught = 7;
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

// What one key's bytes teach (stamps in seconds after kStamp), after those before them: what is learned
// then, how often a byte reported a change, and how long the last byte counts (max_wait 0.5 s).
struct TeachingCase
{
  const char* what;
  std::vector<double> before;
  std::vector<double> at;
  bool learned;
  double delay;
  double interval;
  int reports;
  double last_window;
};

// count bytes from start, gap apart.
std::vector<double> burst(double start, double gap, int count)
{
  std::vector<double> at;
  for (int i = 0; i < count; ++i)
    at.push_back(start + i * gap);
  return at;
}

std::vector<double> joined(std::vector<double> a, const std::vector<double>& b)
{
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(KeyRepeat, AHoldTeachesOnlyARepeatAKeyboardMakesAndThePressWindowCarries)
{
  // Repeats that come three at a time, 0.2 ms apart, every 0.1 s: a mean of 33 ms, but uneven.
  std::vector<double> bunched = {0};
  for (int i = 0; i < 10; ++i)
    bunched = joined(bunched, burst(0.5 + 0.1 * i, 0.0002, 3));
  const TeachingCase cases[] = {
      {"a hold teaches its repeat, and says so once", {}, hold(0, 0.66, 0.04, 2.0), true, 0.66, 0.04, 1, 0.08},
      {"the same repeat again says nothing", hold(0, 0.66, 0.04, 2.0), hold(3, 0.66, 0.04, 2.0), true, 0.66, 0.04, 0,
       0.08},
      {"a change of the rate alone is said", hold(0, 0.5, 0.04, 2.0), hold(3, 0.5, 0.02, 2.0), true, 0.5, 0.02, 1,
       0.06},
      // The interval goes from 40 to 25 ms: the mean drifts by more than a tenth, said once all the same.
      // The repeats 15 ms off widen the tolerance to one interval.
      {"a hold says its repeat at most once",
       {},
       joined(joined({0}, burst(0.5, 0.04, 9)), burst(0.845, 0.025, 30)),
       true,
       0.5,
       1.07 / 38,
       1,
       2 * 1.07 / 38 + 0.02},
      // A repeat every 120 ms (near the slowest learned) whose fourth byte came 15 ms late: it starts a
      // hold whose first repeat is less than an interval after it. Learned, the next press would count only
      // until its first repeat was due.
      {"a hold with a late byte before it has taught",
       {},
       {0, 0.5, 0.62, 0.755, 0.86, 0.98, 1.10, 1.22, 1.34, 1.46, 1.58, 1.70, 1.82, 1.94},
       false,
       0,
       0,
       0,
       0.5},
      {"a paste after a press teaches nothing and counts max_wait",
       {},
       joined({0}, burst(0.6, 0.00002, 12)),
       false,
       0,
       0,
       0,
       0.5},
      {"a paste after a press leaves the repeat learned before, and counts max_wait", hold(0, 0.5, 0.033, 1.5),
       joined({3}, burst(3.6, 0.00002, 12)), true, 0.5, 0.033, 0, 0.5},
      {"a paste after a quick repeat is no repeat of it", hold(0, 0.25, 0.01, 1.0), joined({3}, burst(3.25, 0.001, 12)),
       true, 0.25, 0.01, 0, 0.5},
      {"repeats in bunches teach nothing", {}, bunched, false, 0, 0, 0, 0.5},
      {"a 1.2 s delay, which the press window cannot carry, teaches nothing",
       {},
       hold(0, 1.2, 0.04, 3.0),
       false,
       0,
       0,
       0,
       0.5},
  };
  for (const TeachingCase& c : cases)
  {
    vozevudu::RepeatLearner learner;
    feed(learner, 'A', c.before);
    const std::vector<vozevudu::RepeatLearner::Heard> heard = feed(learner, 'A', c.at);
    EXPECT_EQ(c.learned, learner.repeat().learned) << c.what;
    if (c.learned)
    {
      EXPECT_NEAR(c.delay, learner.repeat().delay.toSec(), 1e-6) << c.what;
      EXPECT_NEAR(c.interval, learner.repeat().interval.toSec(), 1e-6) << c.what;
    }
    EXPECT_EQ(c.reports, std::count_if(heard.begin(), heard.end(), [](const auto& h) { return h.changed; })) << c.what;
    EXPECT_NEAR(c.last_window, heard.back().window.toSec(), 1e-6) << c.what;
  }
}

struct LearnableCase
{
  const char* what;
  double delay;
  double interval;
  double jitter;
  double lateness;
  double max_wait;
  bool learnable;
};

TEST(KeyRepeat, WhatAKeyboardRepeatsAndThePressWindowCarriesIsLearnable)
{
  const LearnableCase cases[] = {
      {"Xorg's default", 0.66, 0.04, 0, 0, 0.5, true},
      {"the shortest delay", 0.05, 0.01, 0, 0, 0.5, true},
      {"shorter", 0.0499, 0.01, 0, 0, 0.5, false},
      {"the shortest interval", 0.5, 0.005, 0, 0, 0.5, true},
      {"shorter", 0.5, 0.0049, 0, 0, 0.5, false},
      {"the longest interval", 0.5, 0.125, 0, 0, 0.5, true},
      {"longer", 0.5, 0.126, 0, 0, 0.5, false},
      // The press window: the delay, 20 ms of tolerance, the lateness and 20 ms of slack, up to 1 s.
      {"the longest delay at 0.5 s", 0.96, 0.04, 0, 0, 0.5, true},
      {"longer", 0.961, 0.04, 0, 0, 0.5, false},
      {"10 ms of lateness", 0.95, 0.04, 0, 0.01, 0.5, true},
      {"10 ms of lateness, longer", 0.951, 0.04, 0, 0.01, 0.5, false},
      {"5 ms of jitter widens the tolerance by 10 ms", 0.951, 0.04, 0.005, 0, 0.5, false},
      {"1.2 s at 0.5 s", 1.2, 0.04, 0, 0, 0.5, false},
      {"1.2 s at 0.7 s", 1.2, 0.04, 0, 0, 0.7, true},
      {"2 s at 1.5 s", 2.0, 0.04, 0, 0, 1.5, true},
      {"longer than a hold is made of", 2.001, 0.04, 0, 0, 1.5, false},
  };
  for (const LearnableCase& c : cases)
  {
    vozevudu::KeyRepeat repeat;
    repeat.delay = ros::Duration(c.delay);
    repeat.interval = ros::Duration(c.interval);
    repeat.jitter = ros::Duration(c.jitter);
    repeat.lateness = ros::Duration(c.lateness);
    EXPECT_EQ(c.learnable, vozevudu::repeatLearnable(repeat, ros::Duration(c.max_wait))) << c.what << " " << c.delay;
  }
}

TEST(KeyRepeat, AKeptRepeatCarriesTheFirstHoldAndIsNotSaidAgain)
{
  vozevudu::RepeatLearner learner;
  vozevudu::KeyRepeat kept = learnedRepeat(0.004);
  learner.startFrom(kept);
  const std::vector<double> at = hold(0, 0.66, 0.04, 2.0);
  const std::vector<vozevudu::RepeatLearner::Heard> heard = feed(learner, 'A', at);
  // The press counts 0.66 + 0.028 + 0.02 s, every repeat 0.04 + 0.028 + 0.02 s.
  EXPECT_NEAR(0.708, heard[0].window.toSec(), 1e-6);
  for (size_t i = 1; i < heard.size(); ++i)
  {
    EXPECT_EQ(vozevudu::KeyKind::repeat, heard[i].kind) << i;
    EXPECT_FALSE(heard[i].changed) << i;
  }
  EXPECT_NEAR(0.088, heard[1].window.toSec(), 1e-6);
  EXPECT_TRUE(learner.repeat().learned);
}

TEST(KeyRepeat, StampsFarApartNeitherOverflowNorTeach)
{
  // A keyboard clock at the end of ros::Time's range, then back: gaps beyond what a ros::Duration holds.
  vozevudu::RepeatLearner learner;
  const ros::Time end_of_time(std::numeric_limits<uint32_t>::max(), 999999999);
  for (const ros::Time& stamp : {kStamp, end_of_time, kStamp, ros::Time(0, 1), end_of_time})
    EXPECT_EQ(ros::Duration(0.5), learner.heard('A', stamp, kStamp, ros::Duration(0.5)).window);
  // Arrived at the end of time, stamped at its start.
  EXPECT_EQ(ros::Duration(0.5), learner.heard('B', ros::Time(0, 0), end_of_time, ros::Duration(0.5)).window);
  EXPECT_FALSE(learner.repeat().learned);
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

}  // namespace
