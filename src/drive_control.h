// What the drive loop decides on each pass, from the newest key, its stamp and the clock.
// Pure: no ROS node, no clock reading, no I/O.
#ifndef VOZEVUDU_DRIVE_CONTROL_H
#define VOZEVUDU_DRIVE_CONTROL_H

#include <motors/set_motors.h>
#include <ros/duration.h>
#include <ros/time.h>

#include <chrono>
#include <cstdint>

namespace vozevudu
{
// How long a key counts after its stamp.
const ros::Duration kMaxWaitTime(0.5);

// How far ahead of this node's clock a key may be stamped before the clocks are said to disagree.
const ros::Duration kClockAheadTolerance(0.05);

// How far behind this node's clock a key may be stamped before it more likely comes from a recording
// replayed without its clock than from a clock out of step.
const ros::Duration kReplayedKeyAge(5.0);

// Speed held for a driving motor, as +kDriveSpeed or -kDriveSpeed.
const int kDriveSpeed = 200;

struct DriveSpeeds
{
  int fl;
  int fr;
  int bl;
  int br;
};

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

// True while a key stamped last_time still counts at now: last_time + kMaxWaitTime > now.
// Worked out in nanoseconds, so that a stamp near the end of ros::Time's range cannot overflow.
bool keyCounts(const ros::Time& last_time, const ros::Time& now);

// Where a key's 0.5 s start: at its stamp, but never later than its arrival by this node's clock, so
// that a keyboard machine whose clock runs ahead cannot make a tap drive for longer.
ros::Time keyWindowStart(const ros::Time& stamp, const ros::Time& arrival);

enum class ClockAgreement
{
  agree,
  ahead,      // stamped more than kClockAheadTolerance after its arrival
  stale,      // arrived when it could no longer count
  far_behind  // stale, and stamped more than kReplayedKeyAge before its arrival
};

struct ClockCheck
{
  ClockAgreement agreement;
  double offset;  // seconds the stamp is ahead of the arrival (negative: behind)
};

// What a key's stamp says of the sender's clock, compared with its arrival by this node's clock.
ClockCheck checkClock(const ros::Time& stamp, const ros::Time& arrival);

// The row of the key table for a final cursor-key byte ('A' Up, 'B' Down, 'C' Right, 'D' Left);
// nullptr for any other byte.
const DriveSpeeds* drive_speeds(char key);

// key_dropped: the newest key no longer counts, whatever its stamp (see dropsKey).
DriveDecision decideDrive(char last_key, const ros::Time& last_time, const ros::Time& now, const DriveSpeeds& current,
                          bool key_dropped = false);

// Under simulated time, whether a pass drops the newest key: it counts, and is not dropped yet, while
// the clock can no longer move (/clock has no publisher). Its window would never end. A clock that
// comes back may start again from an earlier time, where the key would count once more: so it stays
// dropped until a new key comes.
bool dropsKey(bool key_dropped, bool clock_can_move, const ros::Time& last_time, const ros::Time& now);

// When the next pass of a loop that keeps a rate is due, given when the last one was due: one period
// later, or now when the loop has fallen further behind than that. Passes missed are not made up.
std::chrono::steady_clock::time_point nextPass(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration period);

// The speed as it goes on the wire: its low 8 bits as a two's-complement int8, so +-200 is sent as
// -+56. The robot's firmware expects these wrapped values; do not clamp or scale.
inline int8_t wire_speed(int speed)
{
  return static_cast<int8_t>(static_cast<uint8_t>(speed & 0xFF));
}

// The command for speeds: each motor set, each speed as it goes on the wire, the header left empty.
motors::set_motors commandFor(const DriveSpeeds& speeds);

}  // namespace vozevudu

#endif  // VOZEVUDU_DRIVE_CONTROL_H
