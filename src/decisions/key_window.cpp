#include "vozevudu/decisions/key_window.h"

#include <algorithm>

namespace vozevudu
{
bool keyCounts(const ros::Time& last_time, const ros::Time& now, const ros::Duration& max_wait)
{
  return last_time <= now && last_time.toNSec() + static_cast<uint64_t>(max_wait.toNSec()) > now.toNSec();
}

ros::Duration keyTimeLeft(const ros::Time& last_time, const ros::Time& now, const ros::Duration& max_wait)
{
  if (!keyCounts(last_time, now, max_wait))
    return ros::Duration(0, 0);
  // At most max_wait ahead of now, so it fits a ros::Duration.
  ros::Duration left;
  left.fromNSec(static_cast<int64_t>(last_time.toNSec() + static_cast<uint64_t>(max_wait.toNSec()) - now.toNSec()));
  return left;
}

ros::Time keyWindowStart(const ros::Time& stamp, const ros::Time& arrival)
{
  return std::min(stamp, arrival);
}

ClockCheck checkClock(const ros::Time& stamp, const ros::Time& arrival, const ros::Duration& max_wait)
{
  // In nanoseconds as signed 64-bit values: any two ros::Time values differ by less than 2^63 ns.
  const int64_t ahead_ns = static_cast<int64_t>(stamp.toNSec()) - static_cast<int64_t>(arrival.toNSec());
  const double offset = ahead_ns * 1e-9;
  if (ahead_ns > kClockAheadTolerance.toNSec())
    return {ClockAgreement::ahead, offset};
  // Stale: stamp + max_wait is not later than the arrival.
  if (ahead_ns <= -max_wait.toNSec())
    return {-ahead_ns > kReplayedKeyAge.toNSec() ? ClockAgreement::far_behind : ClockAgreement::stale, offset};
  return {ClockAgreement::agree, offset};
}

bool dropsKey(bool key_dropped, bool clock_can_move, const ros::Time& last_time, const ros::Time& now,
              const ros::Duration& max_wait)
{
  return !key_dropped && !clock_can_move && keyCounts(last_time, now, max_wait);
}

ClockStep clockStepBack(bool key_dropped, const ros::Time& last_time, const ros::Time& before, const ros::Time& now,
                        const ros::Duration& max_wait)
{
  if (key_dropped || now >= last_time)
    return {false, false, 0.0};
  // Any two ros::Time values differ by less than 2^63 ns.
  const double back = (static_cast<int64_t>(before.toNSec()) - static_cast<int64_t>(now.toNSec())) * 1e-9;
  return {true, keyCounts(last_time, before, max_wait), back};
}

}  // namespace vozevudu
