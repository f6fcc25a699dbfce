// motor_guard: runs next to the robot's motor driver and commands zero speed on <tavikname>/set_motors
// when the commands stop while a motor was left moving. tavik_teleop sends zero on every orderly way
// out, but after a SIGKILL, a crash or a lost link nothing does, and the motors hold their last
// command.
#ifndef VOZEVUDU_NODES_MOTOR_GUARD_H
#define VOZEVUDU_NODES_MOTOR_GUARD_H

#include "vozevudu/decisions/guard.h"
#include "vozevudu/graph/master_rejoin.h"
#include "vozevudu/graph/program_start.h"

#include <motors/set_motors.h>
#include <ros/ros.h>

#include <cstdint>
#include <memory>
#include <string>

class MotorGuard
{
public:
  MotorGuard(const std::string& tavikname, double timeout_seconds);

  // Shuts roscpp down before the publication goes: see the definition.
  ~MotorGuard();

  // Watches the commands until a stop is asked for. On the way out, with a motor left moving by
  // the newest command, it waits for the next command for the rest of the timeout, and commands zero
  // when none comes.
  void guardLoop();

  // The subscription holds this object's address.
  MotorGuard(const MotorGuard&) = delete;
  MotorGuard& operator=(const MotorGuard&) = delete;

private:
  void set_motors_callback(const ros::MessageEvent<const motors::set_motors>& event);
  void waitForCommands(vozevudu::SteadyClock::duration limit);
  void commandZero();

  ros::NodeHandle node;
  double timeout_seconds;
  vozevudu::SteadyClock::duration timeout;
  vozevudu::CommandWatch watch;
  uint32_t published;

  ros::Publisher motors_pub;
  ros::Subscriber motors_sub;
  std::unique_ptr<vozevudu::MasterRejoin> master_rejoin;  // last: stopped before the topics go
};

// The program: its usage text, and its node name. The node handles stop requests itself (see guardLoop).
extern const vozevudu::Program kMotorGuardProgram;

// The node for robot tavikname, with the timeout of the private parameter ~timeout; the exit status.
int runMotorGuard(const std::string& tavikname);

#endif  // VOZEVUDU_NODES_MOTOR_GUARD_H
