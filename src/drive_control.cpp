#include "drive_control.h"

#include <algorithm>

namespace vozevudu
{
namespace
{
const DriveSpeeds kUp = {-kDriveSpeed, -kDriveSpeed, -kDriveSpeed, -kDriveSpeed};
const DriveSpeeds kDown = {kDriveSpeed, kDriveSpeed, kDriveSpeed, kDriveSpeed};
const DriveSpeeds kRight = {-kDriveSpeed, kDriveSpeed, -kDriveSpeed, kDriveSpeed};
const DriveSpeeds kLeft = {kDriveSpeed, -kDriveSpeed, kDriveSpeed, -kDriveSpeed};
}  // namespace

bool operator==(const DriveSpeeds& a, const DriveSpeeds& b)
{
  return a.fl == b.fl && a.fr == b.fr && a.bl == b.bl && a.br == b.br;
}

bool keyCounts(const ros::Time& last_time, const ros::Time& now)
{
  return last_time.toNSec() + static_cast<uint64_t>(kMaxWaitTime.toNSec()) > now.toNSec();
}

ros::Time keyWindowStart(const ros::Time& stamp, const ros::Time& arrival)
{
  return std::min(stamp, arrival);
}

ClockCheck checkClock(const ros::Time& stamp, const ros::Time& arrival)
{
  // In nanoseconds as signed 64-bit values: any two ros::Time values differ by less than 2^63 ns.
  const int64_t ahead_ns = static_cast<int64_t>(stamp.toNSec()) - static_cast<int64_t>(arrival.toNSec());
  const double offset = ahead_ns * 1e-9;
  if (ahead_ns > kClockAheadTolerance.toNSec())
    return {ClockAgreement::ahead, offset};
  if (!keyCounts(stamp, arrival))
    return {-ahead_ns > kReplayedKeyAge.toNSec() ? ClockAgreement::far_behind : ClockAgreement::stale, offset};
  return {ClockAgreement::agree, offset};
}

const DriveSpeeds* drive_speeds(char key)
{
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

std::chrono::steady_clock::time_point nextPass(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration period)
{
  return std::max(due + period, now);
}

DriveDecision decideDrive(char last_key, const ros::Time& last_time, const ros::Time& now, const DriveSpeeds& current,
                          bool key_dropped)
{
  if (!key_dropped && keyCounts(last_time, now))
  {
    const DriveSpeeds* row = drive_speeds(last_key);
    if (row)
      return {Situation::driving, *row, false};
    return {Situation::holding, current, false};
  }
  return {Situation::idle, kStopped, !(current == kStopped)};
}

bool dropsKey(bool key_dropped, bool clock_can_move, const ros::Time& last_time, const ros::Time& now)
{
  return !key_dropped && !clock_can_move && keyCounts(last_time, now);
}

}  // namespace vozevudu
