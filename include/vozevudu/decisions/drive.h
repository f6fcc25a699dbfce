// What the drive loop decides on each pass, from the newest key, its stamp and the clock, and the
// command it sends. Pure: no ROS node, no clock reading, no I/O.
#ifndef VOZEVUDU_DECISIONS_DRIVE_H
#define VOZEVUDU_DECISIONS_DRIVE_H

#include "vozevudu/decisions/key_table.h"
#include "vozevudu/decisions/key_window.h"

#include <motors/set_motors.h>
#include <ros/duration.h>
#include <ros/time.h>

#include <cstdint>

namespace vozevudu
{
bool operator==(const DriveSpeeds& a, const DriveSpeeds& b);

// Every motor at rest: where the robot starts, and what it gets when no key counts.
const DriveSpeeds kStopped = {0, 0, 0, 0};

enum class Situation
{
  driving,  // a cursor key counts: command its row
  holding,  // another byte counts: command nothing
  idle      // no key counts: command zero speed
};

struct DriveDecision
{
  Situation situation;
  DriveSpeeds speeds;  // what the speeds are after this pass (unchanged while holding)
  bool log_stop;       // this pass ends a movement: log the stop once
};

// The row of the key table for a final cursor-key byte ('A' Up, 'B' Down, 'C' Right, 'D' Left);
// nullptr for any other byte.
const DriveSpeeds* drive_speeds(char key);

// key_dropped: the newest key no longer counts, whatever its stamp (see dropsKey).
DriveDecision decideDrive(char last_key, const ros::Time& last_time, const ros::Time& now, const DriveSpeeds& current,
                          const ros::Duration& max_wait = kMaxWaitTime, bool key_dropped = false);

// The speed as it goes on the wire: its low 8 bits as a two's-complement int8, so +-200 is sent as
// -+56. The robot's firmware expects these wrapped values; do not clamp or scale.
inline int8_t wire_speed(int speed)
{
  return static_cast<int8_t>(static_cast<uint8_t>(speed & 0xFF));
}

// The command for speeds: each motor set, each speed as it goes on the wire, the header left empty.
motors::set_motors commandFor(const DriveSpeeds& speeds);

}  // namespace vozevudu

#endif  // VOZEVUDU_DECISIONS_DRIVE_H
