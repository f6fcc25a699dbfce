/*
 * Turns the newest key into one of three situations with its motor speeds, and speeds into a
 * command; the functions keep no state, so the caller passes in the current speeds and the key's
 * time.
 */
#include "vozevudu/decisions/drive.h"

namespace vozevudu
{
bool operator==(const DriveSpeeds& a, const DriveSpeeds& b)
{
  return a.fl == b.fl && a.fr == b.fr && a.bl == b.bl && a.br == b.br;
}

const DriveSpeeds* drive_speeds(char key)
{
  for (const KeyRow& row : kKeyRows)
    if (row.key == key)
      return &row.speeds;
  return nullptr;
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

DriveDecision decideDrive(char last_key, const ros::Time& last_time, const ros::Time& now, const DriveSpeeds& current,
                          const ros::Duration& max_wait, bool key_dropped)
{
  if (!key_dropped && keyCounts(last_time, now, max_wait))
  {
    const DriveSpeeds* row = drive_speeds(last_key);
    if (row)
      return {Situation::driving, *row, false};
    return {Situation::holding, current, false};
  }
  // The stop is flagged only while current is nonzero: a caller that feeds the returned speeds
  // back as current sees it once per movement.
  return {Situation::idle, kStopped, !(current == kStopped)};
}

}  // namespace vozevudu
