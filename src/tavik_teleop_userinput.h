// tavik_teleop_userinput: publishes every byte typed in its terminal, time-stamped, on
// <tavikname>/teleop_input.
#ifndef VOZEVUDU_TAVIK_TELEOP_USERINPUT_H
#define VOZEVUDU_TAVIK_TELEOP_USERINPUT_H

#include "master_rejoin.h"

#include <ros/ros.h>
#include <termios.h>

#include <memory>
#include <string>

class TeleopInput
{
public:
  // Advertises the topic, then switches the terminal on standard input to non-canonical mode
  // without echo.
  explicit TeleopInput(std::string tavikname);

  // Reads and publishes key bytes until ROS shuts the node down or input ends.
  void keyLoop();

  // Puts the terminal back, shuts ROS down and ends the process with status 0.
  ~TeleopInput();

  TeleopInput(const TeleopInput&) = delete;
  TeleopInput& operator=(const TeleopInput&) = delete;

private:
  int kfd;     // the terminal: standard input
  int key_fd;  // where keys are read: a non-blocking descriptor of standard input of the node's own
  termios cooked;
  termios raw;
  ros::Publisher input_pub;
  ros::NodeHandle node;
  std::unique_ptr<vozevudu::MasterRejoin> master_rejoin;  // last: stopped before the topic goes

  void restoreTerminal();

  // At the end of input: waits, for a second at most and while no stop is asked for, until the
  // published keys have left the process, so that a slow subscriber still gets them all.
  void waitForKeysToGoOut(uint32_t published);
};

#endif  // VOZEVUDU_TAVIK_TELEOP_USERINPUT_H
