// tavik_teleop: turns the cursor keys published on <tavikname>/teleop_input into motor commands on
// <tavikname>/set_motors.
#ifndef VOZEVUDU_NODES_TAVIK_TELEOP_H
#define VOZEVUDU_NODES_TAVIK_TELEOP_H

#include "vozevudu/decisions/drive.h"
#include "vozevudu/decisions/key_delivery.h"
#include "vozevudu/decisions/key_release.h"
#include "vozevudu/decisions/key_repeat.h"
#include "vozevudu/graph/publisher_watch.h"
#include "vozevudu/graph/master_rejoin.h"
#include "vozevudu/graph/program_start.h"
#include "vozevudu/nodes/repeat_store.h"

#include <motors/set_motors.h>
#include <ros/ros.h>
#include <rosgraph_msgs/Clock.h>
#include <vozevudu/teleop_input.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vozevudu
{
class SendProgress;
}

class TeleopTavik
{
public:
  // rate: commands a second between changes; 0 for back to back. max_wait: seconds a key counts.
  // learn_repeat: each key counts as long as the key repeat learned from the keys needs, max_wait
  // until something is learned (RepeatLearner).
  explicit TeleopTavik(std::string tavikname, double rate = 0, double max_wait = vozevudu::kMaxWaitTime.toSec(),
                       bool learn_repeat = false);

  // Publishes commands until a stop is asked for (SIGINT, SIGTERM, SIGHUP or the node's XML-RPC
  // shutdown), then commands zero speed and waits, a second at most, until it has gone out. Back to
  // back, or at a rate: a command at once when a key or the end of its window changes it, and
  // between changes one a period.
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
  bool key_heard;  // a key message has come: before it there is no key to drop
  // The newest key counts no more, whatever its stamp: it counted when the clock could no longer move,
  // or the clock stepped back behind it.
  bool key_dropped;
  bool clock_stop_warned;  // the warning of a clock that can no longer move is out, until it can again

  double rate;                                      // commands a second between changes; 0: back to back
  std::chrono::steady_clock::duration pass_period;  // zero: back to back
  ros::Duration max_wait;                           // how long a key counts, unless the repeat is learned
  bool learn_repeat;                                // learn the key repeat, and give each key its window
  vozevudu::RepeatLearner repeat_learner;           // what the keys have taught of the key repeat
  ros::Duration key_window;                         // how long the newest key counts
  ros::Time clock_time;                             // the newest /clock seen, under simulated time
  bool clock_seen;                                  // a /clock has come on this node's own subscription
  ros::Time clock_read;                             // the clock as the loop or the callback read it last
  // Under simulated time, the key messages that came before the first /clock, oldest first: judged
  // when that clock comes, which is when they arrived as far as simulated time can tell.
  std::vector<vozevudu::teleop_input::ConstPtr> keys_before_clock;

  std::unique_ptr<vozevudu::RepeatStore> repeat_store;  // with learn_repeat: the learned repeat for the next run
  ros::Publisher rosout_probe;                          // this node's /rosout, to see its subscribers
  ros::WallTimer said_line_timer;                       // until rosout takes the line

  void teleop_input_callback(const vozevudu::teleop_input::ConstPtr& msg);
  // Logs line once /rosout takes this node's lines (2 s at most), for those who read them there.
  void sayOnceHeard(const std::string& line);
  void clock_callback(const rosgraph_msgs::Clock::ConstPtr& msg);
  void teleop_release_callback(const vozevudu::teleop_input::ConstPtr& msg);
  // Whether the releases' publisher is there, for a key that has just come.
  bool releasesLinked();
  void dropKeyOnClockStep(const ros::Time& now);
  // Ends a key that counts until its release once the releases' publisher has gone; when the loop
  // should look again (the steady clock's end of time while no key awaits its release).
  std::chrono::steady_clock::time_point dropKeyOnLostReleases(const ros::Time& now);
  void dropKeyOnStoppedClock(const ros::Time& now);
  ros::Time clockNow() const;
  void publishCommand();
  void waitForChange(std::chrono::steady_clock::time_point wake);

  // The loop's two ways to drive until a stop is asked for; published counts the commands sent.
  void driveBackToBack(const vozevudu::SendProgress& progress, uint32_t& published);
  void driveAtRate(const vozevudu::SendProgress& progress, uint32_t& published);
  // One pass's decision from the clock at now, with the speeds it sets.
  vozevudu::DriveDecision decidePass(const ros::Time& now);
  // Publishes the speeds, then waits until roscpp's transport thread has taken all but
  // kMaxQueuedCommands of its queue.
  void publishPaced(const vozevudu::SendProgress& progress, uint32_t& published);

  ros::Publisher motors_pub;
  ros::Subscriber key_input_sub;
  ros::Subscriber clock_sub;                              // under simulated time only
  std::unique_ptr<vozevudu::PublisherWatch> clock_watch;  // under simulated time only

  // The key releases, where the keyboard node sends them.
  ros::Subscriber key_release_sub;
  vozevudu::KeyRelease key_release;                         // what they make of the cursor key
  std::unique_ptr<vozevudu::PublisherWatch> release_watch;  // whether their publisher is there
  uint64_t release_answers;  // the watch's answers when the releases were last taken as there unasked
  bool release_link_seen;    // an answer since found their publisher connected
  std::chrono::steady_clock::time_point release_look;  // when the loop looks at the link next
  std::chrono::steady_clock::time_point release_wake;  // release_look while a key awaits its release

  vozevudu::KeyDelivery key_delivery;                     // tells keys the link held back from a clock offset
  std::unique_ptr<vozevudu::MasterRejoin> master_rejoin;  // last: stopped before the topics go
};

// The program: its usage text, and its node name. The node handles stop requests itself (the loop
// sends zero speed before it shuts down).
extern const vozevudu::Program kTavikTeleopProgram;

// The node for robot tavikname, at the rate of the private parameter ~rate, each key counting
// ~max_wait seconds, or the window of the learned key repeat with ~learn_repeat; the exit status.
int runTavikTeleop(const std::string& tavikname);

#endif  // VOZEVUDU_NODES_TAVIK_TELEOP_H
