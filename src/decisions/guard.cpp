/*
 * Decides when a silent command stream calls for a zero command. The functions keep nothing
 * themselves: noteCommand returns a CommandWatch updated for each command, zeroDue and quietWait
 * read it, and afterZero clears moving, so one silence calls for one zero.
 */
#include "vozevudu/decisions/guard.h"

#include <algorithm>

namespace vozevudu
{
bool stopsTheRobot(const motors::set_motors& command)
{
  return command.fl_set && command.fr_set && command.bl_set && command.br_set && command.fl_speed == 0 &&
         command.fr_speed == 0 && command.bl_speed == 0 && command.br_speed == 0;
}

CommandNote noteCommand(const CommandWatch& watch, bool stops, SteadyClock::time_point now,
                        SteadyClock::duration timeout)
{
  CommandWatch next = watch;
  next.moving = !stops;
  next.seen = true;
  next.latest = now;
  // The first command has no gap to measure. With a 200 ms timeout, gaps of 120 and 130 ms in a
  // row warn, once; a 90 ms gap resets the count.
  if (watch.seen)
    next.long_gaps = now - watch.latest > timeout / 2 ? watch.long_gaps + 1 : 0;
  const bool warn = next.long_gaps >= 2 && !watch.gaps_warned;
  next.gaps_warned = watch.gaps_warned || warn;
  return {next, warn};
}

bool zeroDue(const CommandWatch& watch, SteadyClock::time_point now, SteadyClock::duration timeout)
{
  return watch.moving && now - watch.latest >= timeout;
}

SteadyClock::duration quietWait(const CommandWatch& watch, SteadyClock::time_point now, SteadyClock::duration timeout,
                                SteadyClock::duration limit)
{
  if (!watch.moving)
    return limit;
  return std::max(SteadyClock::duration::zero(), std::min(limit, watch.latest + timeout - now));
}

CommandWatch afterZero(const CommandWatch& watch)
{
  CommandWatch next = watch;
  next.moving = false;
  return next;
}

}  // namespace vozevudu
