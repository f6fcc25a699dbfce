/*
 * Judges whether a key came through at a changed delay by comparing the gap between two stamps
 * with the gap between their arrivals, so a constant clock offset cancels out.
 */
#include "vozevudu/decisions/key_delivery.h"

namespace vozevudu
{
bool KeyDelivery::late(const ros::Time& stamp, const ros::Time& arrival)
{
  const int64_t now_stamp = static_cast<int64_t>(stamp.toNSec());
  const int64_t now_arrival = static_cast<int64_t>(arrival.toNSec());
  if (seen_)
  {
    const int64_t typed_apart = now_stamp - stamp_;
    const int64_t arrived_apart = now_arrival - arrival_;
    const int64_t delay_change = arrived_apart - typed_apart;
    const bool same_key = typed_apart >= 0 && typed_apart < kTypedApart;  // its verdict stands
    if (!same_key)
    {
      const bool delay_moved = typed_apart > 0 && typed_apart < kSteadyClock &&
                               (delay_change > kDelayChange || -delay_change > kDelayChange);
      // Holds for keys stamped 100 ms apart that arrive 49 ms apart, but not 50: they were held up
      // and came bunched.
      const bool arrived_together = typed_apart > 0 && arrived_apart >= 0 && 2 * arrived_apart < typed_apart;
      late_ = delay_moved || arrived_together;
    }
  }
  seen_ = true;
  stamp_ = now_stamp;
  arrival_ = now_arrival;
  return late_;
}

}  // namespace vozevudu
