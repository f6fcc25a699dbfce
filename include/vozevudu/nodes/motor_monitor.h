// motor_monitor: shows the motor commands arriving on <tavikname>/set_motors on one status line,
// refreshed about ten times a second: the four speeds, what they mean, and the command rate.
//
// The teleop publishes commands back to back, far faster than a line can show them, so the
// callback only keeps the newest command and a count; the loop turns them into the line.
//
// With the private parameter last_command set (motor_monitor r1 _last_command:=true) it shows no
// line: it says "receiving commands" once the first one comes, and when it stops (SIGINT, SIGTERM,
// a hang-up, or tavik_teleop gone) the newest one it received (lastCommandLine). make run tells by it
// what the robot was last commanded.
#ifndef VOZEVUDU_NODES_MOTOR_MONITOR_H
#define VOZEVUDU_NODES_MOTOR_MONITOR_H

#include "vozevudu/graph/program_start.h"
#include "vozevudu/monitor_text/motor_status.h"

#include <motors/set_motors.h>
#include <ros/ros.h>

#include <string>

class MotorMonitor
{
public:
  MotorMonitor(const std::string& tavikname, bool on_terminal, bool last_command);

  // Shows the status until ROS shuts the node down.
  void monitorLoop();

  // In the last_command mode: until a stop, or the publishers have gone once commands came.
  void lastCommandLoop();

  MotorMonitor(const MotorMonitor&) = delete;
  MotorMonitor& operator=(const MotorMonitor&) = delete;

private:
  void set_motors_callback(const motors::set_motors::ConstPtr& msg);

  ros::NodeHandle node;
  bool on_terminal;
  long long received;
  vozevudu::WireSpeeds latest;
  bool latest_all_set;
  ros::Subscriber commands_sub;
};

// The program: its usage text, and its node name.
extern const vozevudu::Program kMotorMonitorProgram;

// The node for robot tavikname, in the mode of the private parameter ~last_command; the exit status.
int runMotorMonitor(const std::string& tavikname);

#endif  // VOZEVUDU_NODES_MOTOR_MONITOR_H
