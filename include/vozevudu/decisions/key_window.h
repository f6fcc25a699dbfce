// How long a key counts, and what its stamp and this node's clock say of each other: the window, the
// clocks' agreement, a clock that stepped back or can no longer move.
// Pure: no ROS node, no clock reading, no I/O.
#ifndef VOZEVUDU_DECISIONS_KEY_WINDOW_H
#define VOZEVUDU_DECISIONS_KEY_WINDOW_H

#include "vozevudu/decisions/key_table.h"

#include <ros/duration.h>
#include <ros/time.h>

namespace vozevudu
{
// How long a key counts after its stamp, unless the node is given another window (~max_wait).
const ros::Duration kMaxWaitTime(kMaxWaitSeconds);

// How far ahead of this node's clock a key may be stamped before the clocks are said to disagree.
const ros::Duration kClockAheadTolerance(0.05);

// How far behind this node's clock a key may be stamped before it more likely comes from a recording
// replayed without its clock than from a clock out of step; no window reaches past it.
const ros::Duration kReplayedKeyAge(kLongestMaxWait);

// True while a key whose window starts at last_time counts at now: last_time <= now < last_time +
// max_wait. A window starts no later than the key's arrival by this node's clock (keyWindowStart),
// so a clock that reads earlier than its start has stepped back (clockStepBack): the key does not
// count then. Worked out in nanoseconds, so that a stamp near the end of ros::Time's range cannot
// overflow.
bool keyCounts(const ros::Time& last_time, const ros::Time& now, const ros::Duration& max_wait = kMaxWaitTime);

// How long a key stamped last_time still counts after now: zero when it does not count, so never
// more than max_wait.
ros::Duration keyTimeLeft(const ros::Time& last_time, const ros::Time& now,
                          const ros::Duration& max_wait = kMaxWaitTime);

// Where a key's window starts: at its stamp, but never later than its arrival by this node's clock, so
// that a keyboard machine whose clock runs ahead cannot make a tap drive for longer.
ros::Time keyWindowStart(const ros::Time& stamp, const ros::Time& arrival);

enum class ClockAgreement
{
  agree,
  ahead,      // stamped more than kClockAheadTolerance after its arrival
  stale,      // arrived when it could no longer count
  far_behind  // stale, and stamped more than kReplayedKeyAge before its arrival
};

struct ClockCheck
{
  ClockAgreement agreement;
  double offset;  // seconds the stamp is ahead of the arrival (negative: behind)
};

// What a key's stamp says of the sender's clock, compared with its arrival by this node's clock.
ClockCheck checkClock(const ros::Time& stamp, const ros::Time& arrival, const ros::Duration& max_wait = kMaxWaitTime);

// Under simulated time, whether a pass drops the newest key: it counts, and is not dropped yet, while
// the clock can no longer move (/clock has no publisher). Its window would never end. A clock that
// comes back may start again from an earlier time, where the key would count once more: so it stays
// dropped until a new key comes.
bool dropsKey(bool key_dropped, bool clock_can_move, const ros::Time& last_time, const ros::Time& now,
              const ros::Duration& max_wait = kMaxWaitTime);

struct ClockStep
{
  bool drops_key;  // the newest key counts no more, and stays dropped until a new key comes
  bool warn;       // it counted before the step: say that the clock stepped back, once
  double back;     // seconds the clock went back, from before to now
};

// Whether the clock has stepped back behind the newest key between two readings, before and now
// (key_dropped: there is no key to drop, or it is dropped already). A key's window starts no later
// than its arrival by this node's clock, so a clock that reads earlier than that start went back
// since: a replay that starts over, a simulator reset, a wall clock set back. The key is dropped
// then, whether it still counted or not, so that the clock coming forward again cannot bring it
// back; a new key, stamped at the new time, counts as usual.
ClockStep clockStepBack(bool key_dropped, const ros::Time& last_time, const ros::Time& before, const ros::Time& now,
                        const ros::Duration& max_wait = kMaxWaitTime);

}  // namespace vozevudu

#endif  // VOZEVUDU_DECISIONS_KEY_WINDOW_H
