#include "tavik_teleop.h"

#include "command_link.h"
#include "drive_control.h"

#include <ros/publication.h>
#include <ros/topic_manager.h>

#include <atomic>
#include <iostream>

namespace
{
// Commands that may wait for roscpp's transport thread besides the one just published. One lets the
// next pass run while the last command is sent, and a new command never queues behind old ones.
const uint32_t kMaxQueuedCommands = 1;

// One turn of a busy wait on what another thread writes. It stays in user space: with a
// sched_yield call in each turn, on almost every pass, a machine with two cores spent most of its
// time in the kernel and other processes hardly ran. The fence makes every turn read the value
// afresh.
inline void relaxWhileSpinning()
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
  std::atomic_signal_fence(std::memory_order_seq_cst);
}
}  // namespace

TeleopTavik::TeleopTavik(std::string tavikname)
  : node()
  , fl_set(true)
  , fr_set(true)
  , bl_set(true)
  , br_set(true)
  , fl_speed(0)
  , fr_speed(0)
  , bl_speed(0)
  , br_speed(0)
  , last_key(0)
  , last_time(0, 0)
{
  // Each subscriber's connection gets a small kernel send buffer and Nagle off as it connects
  // (command_link.h), so that across a slow link the commands that arrive are fresh.
  motors_pub = node.advertise<motors::set_motors>(tavikname + "/set_motors", 10, vozevudu::onCommandSubscriber,
                                                  ros::SubscriberStatusCallback(), ros::VoidConstPtr(), false);
  // Without Nagle: the bytes of a cursor key come one by one, and Nagle held the second and third
  // until the first was acknowledged, a round trip more for every key across a network.
  key_input_sub = node.subscribe(tavikname + "/teleop_input", 10, &TeleopTavik::teleop_input_callback, this,
                                 ros::TransportHints().tcpNoDelay());
}

void TeleopTavik::teleop_input_callback(const vozevudu::teleop_input::ConstPtr& msg)
{
  last_key = static_cast<char>(msg->last_key);
  last_time = msg->header.stamp;
}

void TeleopTavik::keyListenerLoop()
{
  ROS_INFO("waiting for userinput commands...\n");
  ROS_INFO("current max wait time is:  %f\n", vozevudu::kMaxWaitTime.toSec());

  // roscpp queues each publish in an unbounded vector until its transport thread moves it to the
  // connections, and that thread needs a lock that publish() holds for most of each pass. Left to
  // itself the loop outruns the transport thread: the queue grows without bound, and a command that
  // follows a key waits behind every command queued before it. So after each publish the loop
  // waits until the transport thread has taken all but kMaxQueuedCommands of the queue: the
  // commands still go out back to back, at the pace the transport thread can send them. The
  // transport thread takes a command even when a subscriber's socket is full (it drops the oldest of
  // that subscriber's queue), so a stuck subscriber cannot hold the loop. The loop must not drain the
  // queue itself: a drain takes the publication's lock, then a socket's, and the transport thread
  // takes them the other way round when a subscriber goes away, so the two would deadlock.
  const ros::PublicationPtr motors_publication =
      ros::TopicManager::instance()->lookupPublication(motors_pub.getTopic());
  uint32_t published = 0;  // counts as the publication's sequence does, which moves as it is drained

  while (ros::ok())
  {
    const vozevudu::DriveDecision decision =
        vozevudu::decideDrive(last_key, last_time, ros::Time::now(), {fl_speed, fr_speed, bl_speed, br_speed});
    if (decision.situation == vozevudu::Situation::holding)
    {
      ros::spinOnce();
      continue;
    }
    if (decision.log_stop)
      ROS_INFO("no key press; stopping movement");
    fl_speed = decision.speeds.fl;
    fr_speed = decision.speeds.fr;
    bl_speed = decision.speeds.bl;
    br_speed = decision.speeds.br;

    motors::set_motors command;
    command.fl_set = fl_set;
    command.fr_set = fr_set;
    command.bl_set = bl_set;
    command.br_set = br_set;
    command.fl_speed = vozevudu::wire_speed(fl_speed);
    command.fr_speed = vozevudu::wire_speed(fr_speed);
    command.bl_speed = vozevudu::wire_speed(bl_speed);
    command.br_speed = vozevudu::wire_speed(br_speed);
    motors_pub.publish(command);
    ++published;
    while (motors_publication && published - motors_publication->getSequence() > kMaxQueuedCommands && ros::ok())
      relaxWhileSpinning();

    ros::spinOnce();
  }
}

int main(int argc, char** argv)
{
  std::string tavikname;
  if (argc != 2)
  {
    std::cout << "Opens up a teleop process to send input to the motors" << std::endl;
    std::cout << "(Remember to create a tavik_teleop_userinput process as well to actually capture keyboard input!)"
              << std::endl;
    std::cout << "Usage: " << argv[0] << " <tavikname>" << std::endl;
    return 0;
  }
  tavikname = argv[1];

  try
  {
    ros::init(argc, argv, tavikname + "_tavik_teleop", 0);
    TeleopTavik teleop(tavikname);
    teleop.keyListenerLoop();
  }
  catch (const ros::Exception& e)
  {
    // A robot name that ROS refuses in a node or topic name ends here, before anything is on the graph.
    std::cerr << "tavik_teleop: cannot start for robot name '" << tavikname << "': " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
