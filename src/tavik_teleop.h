// tavik_teleop: turns the cursor keys published on <tavikname>/teleop_input into motor commands on
// <tavikname>/set_motors.
#ifndef VOZEVUDU_TAVIK_TELEOP_H
#define VOZEVUDU_TAVIK_TELEOP_H

#include "master_rejoin.h"
#include "program_start.h"

#include <motors/set_motors.h>
#include <ros/ros.h>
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

  double rate;                                      // passes a second; 0: back to back
  std::chrono::steady_clock::duration pass_period;  // zero: back to back

  void teleop_input_callback(const vozevudu::teleop_input::ConstPtr& msg);
  void publishCommand();
  void waitForPass(std::chrono::steady_clock::time_point due);

  ros::Publisher motors_pub;
  ros::Subscriber key_input_sub;
  std::unique_ptr<vozevudu::MasterRejoin> master_rejoin;  // last: stopped before the topics go
};

// The program: its usage text, and its node name. The node handles stop requests itself (the loop
// sends zero speed before it shuts down).
extern const vozevudu::Program kTavikTeleopProgram;

// The node for robot tavikname, at the rate of the private parameter ~rate; the exit status.
int runTavikTeleop(const std::string& tavikname);

#endif  // VOZEVUDU_TAVIK_TELEOP_H
