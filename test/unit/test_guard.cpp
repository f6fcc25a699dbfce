// The motor guard's decisions, without a master or a clock: when to command zero, and when to say
// that the commands come too far apart.
#include <gtest/gtest.h>

#include "vozevudu/decisions/drive.h"
#include "vozevudu/decisions/guard.h"

#include <vector>

namespace
{
using vozevudu::CommandWatch;
using vozevudu::SteadyClock;
using Ms = std::chrono::milliseconds;

// Each time in these tests is an offset in ms from this fixed point, so no real clock is read.
const SteadyClock::time_point kStart = SteadyClock::time_point(std::chrono::hours(1000));
const SteadyClock::duration kTimeout = Ms(250);

SteadyClock::time_point at(int ms)
{
  return kStart + Ms(ms);
}

struct Command
{
  int at_ms;
  // True for a command that stops the robot, false for one that moves it.
  bool stops;
};

// Folds the commands through noteCommand, each starting from the watch the one before left, so
// list them in time order. An empty list gives kNoCommandYet, and gap warnings are discarded here.
CommandWatch watchAfter(const std::vector<Command>& commands)
{
  CommandWatch watch = vozevudu::kNoCommandYet;
  for (const Command& c : commands)
    watch = vozevudu::noteCommand(watch, c.stops, at(c.at_ms), kTimeout).watch;
  return watch;
}

struct SilenceCase
{
  const char* what;
  std::vector<Command> commands;
  // Counted from kStart, not from the last command: with the last command at 100, 349 means 249 ms
  // of silence.
  int now_ms;
  bool zero_due;
};

// The timeout is inclusive: a moving command at 0 is not yet due at 249 ms but is at 250. A zero
// as the newest command is never followed by another, however long the silence.
TEST(MotorGuard, CommandsZeroOnlyAfterASilenceThatFollowsAMovingCommand)
{
  const bool kMoves = false, kStops = true;
  const SilenceCase cases[] = {
      {"no command ever", {}, 60000, false},
      {"moving, 249 ms since", {{0, kMoves}}, 249, false},
      {"moving, 250 ms since", {{0, kMoves}}, 250, true},
      {"moving, a minute since", {{0, kMoves}}, 60000, true},
      {"zero, a minute since", {{0, kStops}}, 60000, false},
      {"moving then zero", {{0, kMoves}, {100, kStops}}, 60000, false},
      {"zero then moving: counted from the moving one", {{0, kStops}, {100, kMoves}}, 349, false},
      {"zero then moving, 250 ms after it", {{0, kStops}, {100, kMoves}}, 350, true},
      {"the newest command counts", {{0, kMoves}, {200, kMoves}}, 449, false},
  };
  for (const SilenceCase& c : cases)
    EXPECT_EQ(c.zero_due, vozevudu::zeroDue(watchAfter(c.commands), at(c.now_ms), kTimeout)) << c.what;
}

TEST(MotorGuard, SilentAfterItsZeroUntilACommandMovesAgain)
{
  CommandWatch watch = watchAfter({{0, false}});
  ASSERT_TRUE(vozevudu::zeroDue(watch, at(300), kTimeout));
  watch = vozevudu::afterZero(watch);
  // Asking about a far later time leaves the watch unchanged, so the commands below can still be
  // noted at 5000 and 6000.
  EXPECT_FALSE(vozevudu::zeroDue(watch, at(60000), kTimeout));

  // A new teleop: its zeros ask for nothing, its first moving command arms the guard again.
  watch = vozevudu::noteCommand(watch, true, at(5000), kTimeout).watch;
  EXPECT_FALSE(vozevudu::zeroDue(watch, at(60000), kTimeout));
  watch = vozevudu::noteCommand(watch, false, at(6000), kTimeout).watch;
  EXPECT_FALSE(vozevudu::zeroDue(watch, at(6249), kTimeout));
  EXPECT_TRUE(vozevudu::zeroDue(watch, at(6250), kTimeout));
}

TEST(MotorGuard, ZeroCommandMeansEveryMotorSetAtZero)
{
  motors::set_motors command = vozevudu::commandFor(vozevudu::kStopped);
  EXPECT_TRUE(vozevudu::stopsTheRobot(command));
  command.br_set = false;  // that motor keeps its last speed
  EXPECT_FALSE(vozevudu::stopsTheRobot(command));
  // Starts again from a full stop, since the cleared br_set would by itself make the next check
  // pass.
  command = vozevudu::commandFor(vozevudu::kStopped);
  command.fr_speed = 1;
  EXPECT_FALSE(vozevudu::stopsTheRobot(command));
  EXPECT_FALSE(vozevudu::stopsTheRobot(vozevudu::commandFor({-200, -200, -200, -200})));
}

struct GapCase
{
  const char* what;
  std::vector<int> gaps_ms;  // between one command and the next
  int warned_at;             // index of the gap whose command warns, or -1
};

// A gap is long only above 125 ms, half of kTimeout, and the second long gap in a row warns. In
// {10, 126, 126, 126, 126} gap 1 is the first long one and gap 2 warns; the later ones stay
// silent. A short gap between long ones starts the count again, so {200, 10, 200, 10, 200} never
// warns.
TEST(MotorGuard, WarnsOnceWhenCommandsComeFurtherApartThanHalfTheTimeout)
{
  const GapCase cases[] = {
      {"back to back", {0, 0, 0, 0}, -1},
      {"100 a second", {10, 10, 10, 10}, -1},
      {"exactly half the timeout", {125, 125, 125}, -1},
      {"one pause: a key that holds, or a new teleop", {10, 500, 10, 10}, -1},
      {"pauses apart", {200, 10, 200, 10, 200}, -1},
      {"two long gaps in a row", {10, 126, 126, 126, 126}, 2},
      {"4 a second, the guard commanding zero in between", {250, 250, 250}, 1},
  };
  for (const GapCase& c : cases)
  {
    // The first command has no gap before it, so gap i ends at command i + 1.
    CommandWatch watch = vozevudu::noteCommand(vozevudu::kNoCommandYet, false, at(0), kTimeout).watch;
    int t = 0;
    int warned_at = -1;
    for (size_t i = 0; i < c.gaps_ms.size(); ++i)
    {
      t += c.gaps_ms[i];
      const vozevudu::CommandNote note = vozevudu::noteCommand(watch, false, at(t), kTimeout);
      if (note.warn_gaps)
      {
        EXPECT_EQ(-1, warned_at) << c.what << ": warned twice";
        warned_at = static_cast<int>(i);
      }
      // Carries the run of long gaps, and the fact that a warning was given, to the next command.
      watch = note.watch;
    }
    EXPECT_EQ(c.warned_at, warned_at) << c.what;
  }
}

// The wait is the time left until the zero, cut to the limit and never negative: 150 ms left gives
// 100, 50 left gives 50, and 650 ms overdue gives zero. After a stop no zero is pending, so the
// whole limit applies.
TEST(MotorGuard, WaitsForACommandNoLongerThanUntilTheZeroIsDue)
{
  const SteadyClock::duration limit = Ms(100);
  const CommandWatch moving = watchAfter({{0, false}});
  EXPECT_EQ(limit, vozevudu::quietWait(moving, at(100), kTimeout, limit));
  EXPECT_EQ(SteadyClock::duration(Ms(50)), vozevudu::quietWait(moving, at(200), kTimeout, limit));
  EXPECT_EQ(SteadyClock::duration::zero(), vozevudu::quietWait(moving, at(900), kTimeout, limit));
  EXPECT_EQ(limit, vozevudu::quietWait(watchAfter({{0, true}}), at(900), kTimeout, limit));
}

}  // namespace
