// What the motor monitor shows about the newest command: the motion its speeds stand for and the
// one status line. Pure: no ROS node, no clock reading, no I/O.
#ifndef VOZEVUDU_MONITOR_TEXT_MOTOR_STATUS_H
#define VOZEVUDU_MONITOR_TEXT_MOTOR_STATUS_H

#include <cstdint>
#include <string>

namespace vozevudu
{
// How long the monitor waits for the next command before it reports the teleop as gone.
const double kSilenceLimitSeconds = 0.5;

// The four speeds of a command as they arrive on the wire (fl, fr, bl, br).
struct WireSpeeds
{
  int8_t fl;
  int8_t fr;
  int8_t bl;
  int8_t br;
};

// The row of tavik_teleop's key table the speeds are, as the firmware receives them: "forward" (Up),
// "back" (Down), "turn right" (Right), "turn left" (Left), "stopped" (zero), or "other" for any
// speeds the teleop never sends.
const char* motion(const WireSpeeds& speeds);

struct MonitorState
{
  long long received;   // commands received since the monitor started
  WireSpeeds latest;    // the newest of them (meaningless while received is 0)
  double since_latest;  // seconds since a command last arrived
  double rate;          // commands received per second over the last refresh
};

// One status line (no line end) for the commands on topic.
std::string statusLine(const std::string& topic, const MonitorState& state);

// The line (no line end) that says what the robot was last commanded, of `received` commands the
// newest (latest, all_set: every motor's update flag set): "last command: zero" only for zero speed
// with every motor set, "last command: fl,fr,bl,br" with the speeds for another, "last command: none"
// when none came.
std::string lastCommandLine(long long received, const WireSpeeds& latest, bool all_set);

}  // namespace vozevudu

#endif  // VOZEVUDU_MONITOR_TEXT_MOTOR_STATUS_H
