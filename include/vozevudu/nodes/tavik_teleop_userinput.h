// tavik_teleop_userinput: publishes every byte typed in its terminal, time-stamped, on
// <tavikname>/teleop_input.
#ifndef VOZEVUDU_NODES_TAVIK_TELEOP_USERINPUT_H
#define VOZEVUDU_NODES_TAVIK_TELEOP_USERINPUT_H

#include "vozevudu/graph/master_rejoin.h"
#include "vozevudu/graph/program_start.h"

#include <ros/ros.h>

#include <memory>
#include <string>

class TeleopInput
{
public:
  // Advertises the topic, then switches the terminal on standard input to non-canonical mode
  // without echo; Ctrl-Z puts the terminal back before the node stops, and `fg` switches it again.
  // key_release: ask the terminal whether it reports key releases, and where it does, publish each
  // release of a driving key on <tavikname>/teleop_release (keyLoop).
  explicit TeleopInput(std::string tavikname, bool key_release = false);

  // Reads and publishes key bytes until a stop is asked for or input ends, and puts the terminal
  // back. Returns the exit status: 0, or 255 after a failed read (reported on standard error).
  int keyLoop();

  // Puts the terminal back (when keyLoop has not), stops the master check and shuts roscpp down.
  ~TeleopInput();

  TeleopInput(const TeleopInput&) = delete;
  TeleopInput& operator=(const TeleopInput&) = delete;

private:
  int kfd;     // standard input: the terminal, or a pipe or a file
  int key_fd;  // where keys are read: a non-blocking descriptor of standard input of the node's own
  bool on_terminal;
  bool key_release;  // asked for, and standard input is a terminal
  std::string release_topic;
  ros::Publisher input_pub;
  ros::Publisher release_pub;  // advertised only while the terminal reports key releases
  ros::NodeHandle node;
  std::unique_ptr<vozevudu::MasterRejoin> master_rejoin;  // stopped before roscpp shuts down

  // Keys from a pipe or a file are read at once, faster than a subscriber connects: before the first
  // is published, wait for one, for a few seconds at most and while no stop is asked for, so that
  // they reach it.
  void waitForSubscriber();

  // At the end of input: waits, for a second at most and while no stop is asked for, until the
  // published keys have left the process, so that a slow subscriber still gets them all.
  void waitForKeysToGoOut(uint32_t published);

  // keyLoop where key releases were asked for: the terminal's answers taken out of what it sends,
  // and with key reports, presses and repeats published in legacy form, releases on their own topic.
  int keyReportLoop();

  // Publishes one key byte on <tavikname>/teleop_input, stamped now.
  void publishKey(char pressed_key);
};

// Before anything joins the graph: false, with one line on standard error, when standard input is
// closed (roscpp's first socket would become descriptor 0 and be read as keys).
bool keyInputIsOpen();

// The program: its usage text, its node name, and the check of standard input before it starts.
extern const vozevudu::Program kTavikTeleopUserinputProgram;

// The node for robot tavikname; the exit status.
int runTavikTeleopUserinput(const std::string& tavikname);

#endif  // VOZEVUDU_NODES_TAVIK_TELEOP_USERINPUT_H
