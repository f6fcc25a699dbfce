/*
 * Turns key bytes and their times into wheel speeds and plans when commands go out. The free
 * functions work from their arguments alone; KeyDelivery remembers the previous byte's times and
 * verdict. keyTimeLeft, decideDrive, dropsKey and clockStepBack rest on keyCounts, so they agree
 * on the instant a key ends.
 */
#include "drive_control.h"

#include <algorithm>

namespace vozevudu
{
namespace
{
const DriveSpeeds kUp = {-kDriveSpeed, -kDriveSpeed, -kDriveSpeed, -kDriveSpeed};
const DriveSpeeds kDown = {kDriveSpeed, kDriveSpeed, kDriveSpeed, kDriveSpeed};
// kRight takes fl and bl from kUp, fr and br from kDown; kLeft is its negation.
const DriveSpeeds kRight = {-kDriveSpeed, kDriveSpeed, -kDriveSpeed, kDriveSpeed};
const DriveSpeeds kLeft = {kDriveSpeed, -kDriveSpeed, kDriveSpeed, -kDriveSpeed};
}  // namespace

bool operator==(const DriveSpeeds& a, const DriveSpeeds& b)
{
  return a.fl == b.fl && a.fr == b.fr && a.bl == b.bl && a.br == b.br;
}

bool keyCounts(const ros::Time& last_time, const ros::Time& now, const ros::Duration& max_wait)
{
  // The window is half-open: a key at 10.0 s with max_wait 0.5 s counts from 10.0 until just
  // before 10.5.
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
  // A stamp ahead of now fails keyCounts, so such a key's window starts at its arrival. A delayed
  // key keeps its stamp, and its time on the way uses up the window.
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
      // Distinct keys typed 1000 ms apart but arriving 400 ms apart bunched up on the way: 800 <
      // 1000. A stamp that goes back fails both tests and clears the verdict.
      const bool arrived_together = typed_apart > 0 && arrived_apart >= 0 && 2 * arrived_apart < typed_apart;
      late_ = delay_moved || arrived_together;
    }
  }
  seen_ = true;
  stamp_ = now_stamp;
  arrival_ = now_arrival;
  return late_;
}

const DriveSpeeds* drive_speeds(char key)
{
  // Terminals end the arrow-key sequences, ESC [ A to ESC [ D, with these letters. Null makes
  // decideDrive hold the current speeds.
  switch (key)
  {
    case 'A':
      return &kUp;
    case 'B':
      return &kDown;
    case 'C':
      return &kRight;
    case 'D':
      return &kLeft;
    default:
      return nullptr;
  }
}

motors::set_motors commandFor(const DriveSpeeds& speeds)
{
  motors::set_motors command;
  command.fl_set = command.fr_set = command.bl_set = command.br_set = true;
  command.fl_speed = wire_speed(speeds.fl);
  command.fr_speed = wire_speed(speeds.fr);
  command.bl_speed = wire_speed(speeds.bl);
  command.br_speed = wire_speed(speeds.br);
  return command;
}

RatePass planRatePass(Situation situation, bool changed, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point heartbeat, std::chrono::steady_clock::duration period,
                      std::chrono::steady_clock::duration key_left)
{
  // Holding sends nothing, so only the key's end can change anything then.
  RatePass pass = {false, heartbeat, std::chrono::steady_clock::time_point::max()};
  if (situation != Situation::holding)
  {
    pass.publish = changed || now >= heartbeat;
    // Unchanged commands keep to the beat: heartbeat 100, period 20 and now 105 give 120, not 125,
    // so small delays don't add up. After a change, or a whole period behind (now 130), the beat
    // restarts from now, here at 150.
    if (pass.publish)
      pass.heartbeat = !changed && heartbeat + period > now ? heartbeat + period : now + period;
    pass.wake = pass.heartbeat;
  }
  if (key_left > std::chrono::steady_clock::duration::zero())
    pass.wake = std::min(pass.wake, now + key_left);
  return pass;
}

DriveDecision decideDrive(char last_key, const ros::Time& last_time, const ros::Time& now, const DriveSpeeds& current,
                          const ros::Duration& max_wait, bool key_dropped)
{
  if (!key_dropped && keyCounts(last_time, now, max_wait))
  {
    const DriveSpeeds* row = drive_speeds(last_key);
    if (row)
      return {Situation::driving, *row, false};
    // A counting byte without a row, such as ESC or [, must not interrupt a drive.
    return {Situation::holding, current, false};
  }
  return {Situation::idle, kStopped, !(current == kStopped)};
}

bool dropsKey(bool key_dropped, bool clock_can_move, const ros::Time& last_time, const ros::Time& now,
              const ros::Duration& max_wait)
{
  // While the clock stands still, now never reaches the window's end, so the key has to be dropped
  // instead. False once dropped, so a key is dropped once.
  return !key_dropped && !clock_can_move && keyCounts(last_time, now, max_wait);
}

ClockStep clockStepBack(bool key_dropped, const ros::Time& last_time, const ros::Time& before, const ros::Time& now,
                        const ros::Duration& max_wait)
{
  // A step matters only if it lands before the key. Key at 10.0 s, before 10.2, now 8.0, max_wait
  // 0.5: the key was still counting, and the step is 2.2 s.
  if (key_dropped || now >= last_time)
    return {false, false, 0.0};
  // Any two ros::Time values differ by less than 2^63 ns.
  const double back = (static_cast<int64_t>(before.toNSec()) - static_cast<int64_t>(now.toNSec())) * 1e-9;
  return {true, keyCounts(last_time, before, max_wait), back};
}

}  // namespace vozevudu
