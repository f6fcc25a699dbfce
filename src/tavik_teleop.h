// tavik_teleop: turns the cursor keys published on <tavikname>/teleop_input into motor commands on
// <tavikname>/set_motors.
#ifndef VOZEVUDU_TAVIK_TELEOP_H
#define VOZEVUDU_TAVIK_TELEOP_H

#include "master_rejoin.h"

#include <motors/set_motors.h>
#include <ros/ros.h>
#include <vozevudu/teleop_input.h>

#include <memory>
#include <string>

class TeleopTavik
{
public:
  explicit TeleopTavik(std::string tavikname);

  // Publishes commands back to back until a stop is asked for (SIGINT, SIGTERM, SIGHUP or the node's
  // XML-RPC shutdown), then commands zero speed and waits, a second at most, until it has gone out.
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

  void teleop_input_callback(const vozevudu::teleop_input::ConstPtr& msg);
  void publishCommand();

  ros::Publisher motors_pub;
  ros::Subscriber key_input_sub;
  std::unique_ptr<vozevudu::MasterRejoin> master_rejoin;  // last: stopped before the topics go
};

#endif  // VOZEVUDU_TAVIK_TELEOP_H
