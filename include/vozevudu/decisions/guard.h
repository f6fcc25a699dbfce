// What the motor guard decides from the commands it has seen and the time. Pure: no ROS node, no
// clock reading, no I/O.
#ifndef VOZEVUDU_DECISIONS_GUARD_H
#define VOZEVUDU_DECISIONS_GUARD_H

#include <motors/set_motors.h>

#include <chrono>

namespace vozevudu
{
using SteadyClock = std::chrono::steady_clock;

// How long the guard lets the motors run on without a command (~timeout), in seconds.
const double kDefaultGuardTimeout = 0.25;

// What the guard knows of the commands other nodes sent.
struct CommandWatch
{
  bool moving;                     // the newest command left a motor moving, and the guard has not commanded zero since
  bool seen;                       // a command has come
  SteadyClock::time_point latest;  // when the newest command came (meaningless while seen is false)
  int long_gaps;                   // gaps in a row between commands longer than half the timeout
  bool gaps_warned;                // the guard has said that the commands come too far apart
};

// Before the first command.
const CommandWatch kNoCommandYet = {false, false, SteadyClock::time_point(), 0, false};

// True for a command that stops the robot: every motor set, at zero speed. A command that leaves a
// motor out keeps whatever that motor was last told, so it does not count as zero.
bool stopsTheRobot(const motors::set_motors& command);

struct CommandNote
{
  CommandWatch watch;
  bool warn_gaps;  // say, once, that the commands come too far apart for the timeout
};

// A command of another node came at now. Two gaps in a row longer than half the timeout make the
// warning due: a single one is a pause of the teleop's own (a key other than the cursor keys sends
// nothing for its half second) or a new teleop after the old one was gone.
CommandNote noteCommand(const CommandWatch& watch, bool stops, SteadyClock::time_point now,
                        SteadyClock::duration timeout);

// True when it is time to command zero: the newest command left a motor moving, and no command has
// come for the timeout.
bool zeroDue(const CommandWatch& watch, SteadyClock::time_point now, SteadyClock::duration timeout);

// How long the guard may wait for the next command before zeroDue can turn true, at most limit.
SteadyClock::duration quietWait(const CommandWatch& watch, SteadyClock::time_point now, SteadyClock::duration timeout,
                                SteadyClock::duration limit);

// After the guard has commanded zero: nothing more to do until a command moves a motor again.
CommandWatch afterZero(const CommandWatch& watch);

}  // namespace vozevudu

#endif  // VOZEVUDU_DECISIONS_GUARD_H
