#include "vozevudu/nodes/motor_guard.h"

#include "vozevudu/decisions/drive.h"
#include "vozevudu/graph/command_link.h"
#include "vozevudu/graph/program_start.h"
#include "vozevudu/graph/send_progress.h"
#include "vozevudu/graph/stop_request.h"

#include <ros/callback_queue.h>
#include <ros/publication.h>
#include <ros/ros.h>
#include <ros/topic_manager.h>

#include <algorithm>
#include <csignal>
#include <initializer_list>
#include <string>

namespace
{
using vozevudu::SteadyClock;

// The signals that ask for an orderly stop.
const std::initializer_list<int> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

// How long the zero command may take to reach the subscribers.
const ros::WallDuration kZeroSendLimit(1.0);

// The longest timeout taken, in seconds: a far larger one would overflow the steady clock.
const double kLongestTimeout = 86400.0;

// The longest wait for a command, so that a stop request is seen soon.
const SteadyClock::duration kLongestWait = std::chrono::milliseconds(100);

double seconds(SteadyClock::duration d)
{
  return std::chrono::duration<double>(d).count();
}
}  // namespace

MotorGuard::MotorGuard(const std::string& tavikname, double timeout_seconds)
  : node()
  , timeout_seconds(timeout_seconds)
  , timeout(std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(std::min(timeout_seconds, kLongestTimeout))))
  , watch(vozevudu::kNoCommandYet)
  , published(0)
{
  vozevudu::catchStopSignals(kStopSignals);
  vozevudu::catchShutdownCalls();

  motors_pub = node.advertise<motors::set_motors>(tavikname + "/set_motors", 10, vozevudu::onCommandSubscriber,
                                                  ros::SubscriberStatusCallback(), ros::VoidConstPtr(), false);
  // A queue of 10: roscpp hands this node its own commands too (see the callback), and one of them
  // must not push out a command of another node that came at the same moment.
  motors_sub = node.subscribe(tavikname + "/set_motors", 10, &MotorGuard::set_motors_callback, this,
                              ros::TransportHints().tcpNoDelay());
  master_rejoin = std::make_unique<vozevudu::MasterRejoin>();
  ROS_INFO("guarding %s: zero speed when no command has come for %g s after one that moves a motor",
           motors_sub.getTopic().c_str(), timeout_seconds);
}

MotorGuard::~MotorGuard()
{
  master_rejoin.reset();
  // A subscriber that leaves while the guard ends is dropped by roscpp's poll thread, inside the
  // publication: the publication must not be destroyed before that thread has ended. roscpp's
  // shutdown unregisters and drops every topic and joins its threads; this node's own reference keeps
  // the publication until then, so that it is destroyed here, with no other thread left to reach it.
  const ros::PublicationPtr publication = ros::TopicManager::instance()->lookupPublication(motors_pub.getTopic());
  ros::shutdown();
}

void MotorGuard::set_motors_callback(const ros::MessageEvent<const motors::set_motors>& event)
{
  // A node that publishes a topic it subscribes to gets its own messages through roscpp: the guard's
  // zero is no sign that a teleop is there.
  if (event.getPublisherName() == ros::this_node::getName())
    return;
  const SteadyClock::time_point now = SteadyClock::now();
  const SteadyClock::duration gap = now - watch.latest;
  const vozevudu::CommandNote note =
      vozevudu::noteCommand(watch, vozevudu::stopsTheRobot(*event.getConstMessage()), now, timeout);
  watch = note.watch;
  if (note.warn_gaps)
    ROS_WARN(
        "commands come %.3f s apart, more than half of this guard's timeout of %g s: a gap a little longer "
        "and it commands zero while the robot drives. Give the teleop a higher ~rate, or the guard a longer "
        "~timeout",
        seconds(gap), timeout_seconds);
}

void MotorGuard::waitForCommands(SteadyClock::duration limit)
{
  const SteadyClock::duration wait = vozevudu::quietWait(watch, SteadyClock::now(), timeout, limit);
  ros::getGlobalCallbackQueue()->callAvailable(ros::WallDuration(seconds(wait)));
}

void MotorGuard::commandZero()
{
  motors_pub.publish(vozevudu::commandFor(vozevudu::kStopped));
  ++published;
  watch = vozevudu::afterZero(watch);
  const bool sent =
      vozevudu::SendProgress(motors_pub).waitUntilSent(published, kZeroSendLimit, [] { return !ros::ok(); });
  ROS_WARN("no command for %g s: the teleop is gone; commanded zero speed", timeout_seconds);
  if (!sent)
    ROS_WARN("not every subscriber took the zero command within %.1f s", kZeroSendLimit.toSec());
}

void MotorGuard::guardLoop()
{
  while (!vozevudu::stopRequested())
  {
    waitForCommands(kLongestWait);
    if (vozevudu::zeroDue(watch, SteadyClock::now(), timeout))
      commandZero();
  }

  // Stopped together with a teleop that was killed a moment before, the guard is the last one left
  // to stop the motors; stopped while a teleop drives, it returns at the next command.
  const SteadyClock::time_point asked = SteadyClock::now();
  while (watch.moving && watch.latest < asked && ros::ok())
  {
    if (vozevudu::zeroDue(watch, SteadyClock::now(), timeout))
    {
      commandZero();
      break;
    }
    waitForCommands(kLongestWait);
  }
  vozevudu::endOnStopSignals(kStopSignals);
}

const vozevudu::Program kMotorGuardProgram = {
    "motor_guard",
    "_motor_guard",
    {"Commands zero speed to a robot's motors when the teleop's commands stop",
     "(Run it next to the motor driver. Private parameter ~timeout: seconds "
     "without a command, default 0.25)"},
    ros::init_options::NoSigintHandler};

int runMotorGuard(const std::string& tavikname)
{
  double timeout = 0;
  if (!vozevudu::numberParameter(kMotorGuardProgram, "timeout", vozevudu::kDefaultGuardTimeout, false,
                                 "a number of seconds above 0", timeout))
    return 1;
  MotorGuard guard(tavikname, timeout);
  guard.guardLoop();
  return 0;
}
