// tavik_teleop: turns the cursor keys published on <tavikname>/teleop_input into motor commands on
// <tavikname>/set_motors.
#ifndef VOZEVUDU_TAVIK_TELEOP_H
#define VOZEVUDU_TAVIK_TELEOP_H

#include "clock_watch.h"
#include "master_rejoin.h"
#include "program_start.h"

#include <motors/set_motors.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Clock.h>
#include <vozevudu/teleop_input.h>

#include <chrono>
#include <memory>
#include <string>

class TeleopTavik
{
public:
  // rate: passes of the loop a second; 0 for back to back.
  explicit TeleopTavik(std::string tavikname, double rate = 0);

  // Publishes commands, back to back or one pass per period of the rate, until a stop is asked for
  // (SIGINT, SIGTERM, SIGHUP or the node's XML-RPC shutdown), then commands zero speed and waits, a
  // second at most, until it has gone out.
  void keyListenerLoop();

  // The subscription holds this object's address.
  TeleopTavik(const TeleopTavik&) = delete;
  TeleopTavik& operator=(const TeleopTavik&) = delete;

private:
  ros::NodeHandle node;

  bool fl_set;
  bool fr_set;
  bool bl_set;
  bool br_set;

  int fl_speed;
  int fr_speed;
  int bl_speed;
  int br_speed;

  char last_key;
  ros::Time last_time;
  // The newest key counts no more, whatever its stamp: none has come yet, or it counted when the clock
  // could no longer move.
  bool key_dropped;
  bool clock_stop_warned;  // the warning of a clock that can no longer move is out, until it can again

  double rate;                                      // passes a second; 0: back to back
  std::chrono::steady_clock::duration pass_period;  // zero: back to back

  void teleop_input_callback(const vozevudu::teleop_input::ConstPtr& msg);
  void clock_callback(const rosgraph_msgs::Clock::ConstPtr& msg);
  void dropKeyOnStoppedClock(const ros::Time& now);
  void publishCommand();
  void waitForPass(std::chrono::steady_clock::time_point due);

  ros::Publisher motors_pub;
  ros::Subscriber key_input_sub;
  ros::Subscriber clock_sub;                              // under simulated time only
  std::unique_ptr<vozevudu::ClockWatch> clock_watch;      // under simulated time only
  std::unique_ptr<vozevudu::MasterRejoin> master_rejoin;  // last: stopped before the topics go
};

// The program: its usage text, and its node name. The node handles stop requests itself (the loop
// sends zero speed before it shuts down).
extern const vozevudu::Program kTavikTeleopProgram;

// The node for robot tavikname, at the rate of the private parameter ~rate; the exit status.
int runTavikTeleop(const std::string& tavikname);

#endif  // VOZEVUDU_TAVIK_TELEOP_H
