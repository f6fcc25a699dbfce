// What a drive loop at a rate does after deciding a pass: send or not, the heartbeat, when to wake.
// Pure: no ROS node, no clock reading, no I/O.
#ifndef VOZEVUDU_DECISIONS_RATE_PASS_H
#define VOZEVUDU_DECISIONS_RATE_PASS_H

#include "vozevudu/decisions/drive.h"

#include <chrono>

namespace vozevudu
{
// What a loop at a rate does after deciding a pass: whether it sends the command, when its next
// heartbeat is due, and until when it may wait for a key (a callback wakes it sooner).
struct RatePass
{
  bool publish;
  std::chrono::steady_clock::time_point heartbeat;
  std::chrono::steady_clock::time_point wake;
};

// A loop at a rate sends a command at once when it differs from the last one sent (changed; also
// true before the first), and otherwise one a period, the heartbeat, on the grid of the periods.
// A change starts the grid afresh, a period before the next; so does a heartbeat more than a
// period late (passes missed are not made up). While holding it sends nothing. Besides a callback,
// only two things can change what it does, so it wakes for them alone: the next heartbeat, and the
// moment the key stops counting, key_left after now on the steady clock (zero when no end is known
// on that clock: idle, or under simulated time, whose /clock wakes the loop itself).
RatePass planRatePass(Situation situation, bool changed, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point heartbeat, std::chrono::steady_clock::duration period,
                      std::chrono::steady_clock::duration key_left);

}  // namespace vozevudu

#endif  // VOZEVUDU_DECISIONS_RATE_PASS_H
