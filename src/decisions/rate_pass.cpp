/*
 * Decides whether a pass publishes now and when the next must wake: at the next heartbeat or the
 * key's end, whichever comes first.
 */
#include "vozevudu/decisions/rate_pass.h"

#include <algorithm>

namespace vozevudu
{
RatePass planRatePass(Situation situation, bool changed, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point heartbeat, std::chrono::steady_clock::duration period,
                      std::chrono::steady_clock::duration key_left)
{
  // Holding sends nothing, so only the key's end can change anything then.
  RatePass pass = {false, heartbeat, std::chrono::steady_clock::time_point::max()};
  if (situation != Situation::holding)
  {
    pass.publish = changed || now >= heartbeat;
    // With a 20 ms period and a heartbeat due at 100, an unchanged pass at 105 keeps the beat at
    // 120; one at 125 restarts it at 145.
    if (pass.publish)
      pass.heartbeat = !changed && heartbeat + period > now ? heartbeat + period : now + period;
    pass.wake = pass.heartbeat;
  }
  if (key_left > std::chrono::steady_clock::duration::zero())
    pass.wake = std::min(pass.wake, now + key_left);
  return pass;
}

}  // namespace vozevudu
