#include "drive_control.h"

namespace vozevudu
{
namespace
{
const DriveSpeeds kStopped = {0, 0, 0, 0};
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

DriveDecision decideDrive(char last_key, const ros::Time& last_time, const ros::Time& now, const DriveSpeeds& current)
{
  if (keyCounts(last_time, now))
  {
    const DriveSpeeds* row = drive_speeds(last_key);
    if (row)
      return {Situation::driving, *row, false};
    return {Situation::holding, current, false};
  }
  return {Situation::idle, kStopped, !(current == kStopped)};
}

}  // namespace vozevudu
