#include "vozevudu/nodes/tavik_teleop.h"

#include "vozevudu/decisions/drive.h"
#include "vozevudu/decisions/key_window.h"
#include "vozevudu/decisions/rate_pass.h"
#include "vozevudu/graph/command_link.h"
#include "vozevudu/graph/program_start.h"
#include "vozevudu/graph/send_progress.h"
#include "vozevudu/graph/stop_request.h"

#include <ros/callback_queue.h>
#include <rosgraph_msgs/Log.h>

#include <sys/prctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <string>

namespace
{
// Commands that may wait for roscpp's transport thread besides the one just published. One lets the
// next pass run while the last command is sent, and a new command never queues behind old ones.
const uint32_t kMaxQueuedCommands = 1;

// On the way out, how long the zero command may take to reach the subscribers. A subscriber that
// stopped reading never takes it; the others have it by then.
const ros::WallDuration kStopSendLimit(1.0);

// How often the clock warnings may repeat while the clocks keep disagreeing.
const double kClockWarningPeriod = 5.0;

// The longest period a rate gives, in seconds: a tiny rate's period would overflow the steady clock.
const double kLongestPeriod = 3600.0;

// While a key counts until its release: how often the watch asks the node for the releases' links,
// and how often the loop looks again at the connections of its last answer (a few system calls).
const std::chrono::milliseconds kReleaseAskInterval(100);
const std::chrono::milliseconds kReleaseLookInterval(2);

// Key messages that may wait for the first /clock under simulated time, as many as the subscription's
// queue holds; older ones go first.
const size_t kKeysBeforeClock = 10;

// The signals that ask for an orderly stop.
const std::initializer_list<int> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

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

TeleopTavik::TeleopTavik(std::string tavikname, double rate, double max_wait, bool learn_repeat)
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
  , key_heard(false)
  , key_dropped(false)
  , clock_stop_warned(false)
  , rate(rate)
  , pass_period(rate > 0 ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(std::min(1.0 / rate, kLongestPeriod)))
                         : std::chrono::steady_clock::duration::zero())
  , max_wait(max_wait)
  , learn_repeat(learn_repeat)
  , key_window(max_wait)
  , clock_time(0, 0)
  , clock_seen(false)
  , clock_read(0, 0)
  , release_answers(0)
  , release_link_seen(false)
{
  // A stop asked for in any orderly way ends the loop, which then commands zero speed before roscpp
  // shuts down: the robot holds its last command.
  vozevudu::catchStopSignals(kStopSignals);
  vozevudu::catchShutdownCalls();

  // Each subscriber's connection gets a small kernel send buffer and Nagle off as it connects
  // (command_link.h), so that across a slow link the commands that arrive are fresh.
  motors_pub = node.advertise<motors::set_motors>(tavikname + "/set_motors", 10, vozevudu::onCommandSubscriber,
                                                  ros::SubscriberStatusCallback(), ros::VoidConstPtr(), false);
  // Without Nagle: the bytes of a cursor key come one by one, and Nagle held the second and third
  // until the first was acknowledged, a round trip more for every key across a network.
  key_input_sub = node.subscribe(tavikname + "/teleop_input", 10, &TeleopTavik::teleop_input_callback, this,
                                 ros::TransportHints().tcpNoDelay());
  // Under simulated time the node takes /clock in on a subscription of its own, on the loop's queue:
  // roscpp's own is on a queue of its own, which does not wake the loop, and a key's window must end
  // with the /clock that reaches it. Simulated time that no publisher of /clock can move any more
  // would hold a key's window open for good: the watch tells the loop.
  if (ros::Time::isSimTime())
  {
    clock_sub = node.subscribe("/clock", 1, &TeleopTavik::clock_callback, this);
    clock_watch = std::make_unique<vozevudu::PublisherWatch>("/clock", std::chrono::milliseconds(100));
  }
  // Where the keyboard node's terminal reports them, the releases of the cursor keys: a key then
  // counts until its release. A node that sends none has no publisher on the topic.
  key_release_sub = node.subscribe(tavikname + "/teleop_release", 10, &TeleopTavik::teleop_release_callback, this,
                                   ros::TransportHints().tcpNoDelay());
  release_watch = std::make_unique<vozevudu::PublisherWatch>(key_release_sub.getTopic(), kReleaseAskInterval);
  master_rejoin = std::make_unique<vozevudu::MasterRejoin>();
  // Per node: robots driven from one machine each keep their own.
  if (learn_repeat)
  {
    const std::string ros_home = vozevudu::rosHome();
    repeat_store = std::make_unique<vozevudu::RepeatStore>(
        ros_home.empty() ? "" : vozevudu::keptRepeatPath(ros_home, ros::this_node::getName()));
  }
}

void TeleopTavik::teleop_input_callback(const vozevudu::teleop_input::ConstPtr& msg)
{
  // Before the first /clock simulated time stands at zero, which is no time the key came at: a key
  // taken then would count from zero and end with that clock (a replay may send its first key just
  // before its clock). It waits for the clock; the subscription's own queue bounds how many wait.
  if (clock_watch && !clock_seen)
  {
    if (keys_before_clock.size() == kKeysBeforeClock)
      keys_before_clock.erase(keys_before_clock.begin());
    keys_before_clock.push_back(msg);
    return;
  }
  const ros::Time arrival = clockNow();
  const vozevudu::ClockCheck clock = vozevudu::checkClock(msg->header.stamp, arrival, max_wait);
  const bool late = key_delivery.late(msg->header.stamp, arrival);
  const bool too_old =
      clock.agreement == vozevudu::ClockAgreement::stale || clock.agreement == vozevudu::ClockAgreement::far_behind;
  if (too_old && late)
    ROS_WARN_THROTTLE(kClockWarningPeriod,
                      "a key arrived %.3f s after its stamp, too old to count: the link held it back (keys typed "
                      "apart arrived together), not the clocks. Keys held back by a lost link do not drive when "
                      "it comes back",
                      -clock.offset);
  else if (clock.agreement == vozevudu::ClockAgreement::ahead)
    ROS_WARN_THROTTLE(kClockWarningPeriod,
                      "a key was stamped %.3f s ahead of this node's clock; each key counts from its arrival "
                      "instead. Synchronise the clocks of the keyboard's machine and this one (e.g. chrony)",
                      clock.offset);
  else if (clock.agreement == vozevudu::ClockAgreement::stale)
    ROS_WARN_THROTTLE(kClockWarningPeriod,
                      "a key arrived stamped %.3f s behind this node's clock, too old to count: keys do nothing. "
                      "Synchronise the clocks of the keyboard's machine and this one (e.g. chrony)",
                      -clock.offset);
  else if (clock.agreement == vozevudu::ClockAgreement::far_behind)
    ROS_WARN_THROTTLE(kClockWarningPeriod,
                      "a key arrived stamped %.3f s behind this node's clock, too old to count: keys do nothing. "
                      "A recording replayed without --clock? (see README, Recording and replaying keys) "
                      "Otherwise synchronise the clocks of the keyboard's machine and this one (e.g. chrony)",
                      -clock.offset);

  // A byte of a released key stamped before its release came over its own connection after it.
  if (key_release.stale(static_cast<char>(msg->last_key), msg->header.stamp))
    return;
  last_key = static_cast<char>(msg->last_key);
  last_time = vozevudu::keyWindowStart(msg->header.stamp, arrival);
  key_heard = true;
  key_dropped = false;
  clock_read = arrival;
  key_window = max_wait;
  if (learn_repeat)
  {
    // From the stamps, the keyboard node's clock: the link's jitter does not enter what is learned.
    const vozevudu::RepeatLearner::Heard heard = repeat_learner.heard(last_key, msg->header.stamp, arrival, max_wait);
    // A key too old for max_wait stays too old: a longer window must not bring it in (a replay
    // without its clock).
    key_window = too_old ? max_wait : heard.window;
    if (heard.changed)
      ROS_INFO("learned the key repeat: %.2f s, %.0f a second", repeat_learner.repeat().delay.toSec(),
               1.0 / repeat_learner.repeat().interval.toSec());
    // Handed over, written by the store's own thread.
    if (heard.taught)
      repeat_store->keep(repeat_learner.repeat());
  }
  const ros::Duration repeat_window =
      learn_repeat && repeat_learner.repeat().learned
          ? vozevudu::keyWindow(vozevudu::KeyKind::repeat, repeat_learner.repeat(), max_wait)
          : max_wait;
  const ros::Duration window =
      key_release.heard(last_key, msg->header.stamp, last_time, releasesLinked(), key_window, repeat_window, max_wait);
  key_window = too_old ? max_wait : window;
  release_look = std::chrono::steady_clock::now();
}

void TeleopTavik::teleop_release_callback(const vozevudu::teleop_input::ConstPtr& msg)
{
  release_watch->heard();
  if (key_release.released(static_cast<char>(msg->last_key), msg->header.stamp) && key_heard)
    key_dropped = true;
}

bool TeleopTavik::releasesLinked()
{
  // roscpp counts a killed publisher's link among them, and a new publisher may have replaced the one
  // the watch's last answer found: with a publisher counted, the releases are taken as there until
  // the watch's next answer, asked for at once, says otherwise (dropKeyOnLostReleases).
  if (key_release_sub.getNumPublishers() == 0)
    return false;
  if (!release_watch->connectedNow())
  {
    release_watch->forget();
    release_answers = release_watch->answers();
    release_link_seen = false;
  }
  return true;
}

std::chrono::steady_clock::time_point TeleopTavik::dropKeyOnLostReleases(const ros::Time& now)
{
  const bool awaits =
      key_heard && !key_dropped && key_release.awaitsRelease() && vozevudu::keyCounts(last_time, now, key_window);
  release_watch->watch(awaits);
  if (!awaits)
    return std::chrono::steady_clock::time_point::max();
  const std::chrono::steady_clock::time_point steady = std::chrono::steady_clock::now();
  if (steady < release_look)
    return release_look;
  release_look = steady + kReleaseLookInterval;
  const bool answered = release_watch->answers() != release_answers;
  if (release_watch->connectedNow())
  {
    // An answer found it up: from now on, a link that closes has gone while a key counted.
    release_link_seen = release_link_seen || answered;
    return release_look;
  }
  if (!release_link_seen)
  {
    // The first answer since the releases were taken as there found no publisher connected (a killed
    // one's link, which roscpp retries): the key counts as it does without releases.
    const ros::Duration without = key_release.releasesLost();
    if (vozevudu::drive_speeds(last_key))
      key_window = without;
    return std::chrono::steady_clock::time_point::max();
  }
  key_dropped = true;
  key_release.releasesLost();
  ROS_WARN(
      "the keyboard's key releases have gone (its node ended or was killed): the key stops counting; "
      "commanded zero speed");
  return std::chrono::steady_clock::time_point::max();
}

void TeleopTavik::sayOnceHeard(const std::string& line)
{
  // roscpp sends a node's lines to /rosout only once rosout has connected, some ms after the start:
  // the start lines reach the console alone. The status line reads this one off /rosout_agg. The
  // timer runs on the loop's queue, between passes.
  rosout_probe = node.advertise<rosgraph_msgs::Log>("/rosout", 0);
  const ros::WallTime give_up = ros::WallTime::now() + ros::WallDuration(2.0);
  said_line_timer = node.createWallTimer(ros::WallDuration(0.01),
                                         [this, line, give_up](const ros::WallTimerEvent&)
                                         {
                                           if (rosout_probe.getNumSubscribers() == 0 && ros::WallTime::now() < give_up)
                                             return;
                                           ROS_INFO("%s", line.c_str());
                                           said_line_timer.stop();
                                         });
}

void TeleopTavik::clock_callback(const rosgraph_msgs::Clock::ConstPtr& msg)
{
  clock_time = msg->clock;
  clock_seen = true;
  // roscpp's own subscription takes the same message on a thread of its own, maybe only after this
  // pass: its clock, which stamps the log lines, is set now, so that a decision and its lines agree.
  ros::Time::setNow(clock_time);
  // A message shows that a publisher is there.
  clock_watch->heard();
  std::vector<vozevudu::teleop_input::ConstPtr> waiting;
  waiting.swap(keys_before_clock);
  for (const vozevudu::teleop_input::ConstPtr& key : waiting)
    teleop_input_callback(key);
}

void TeleopTavik::dropKeyOnClockStep(const ros::Time& now)
{
  const vozevudu::ClockStep step =
      vozevudu::clockStepBack(key_dropped || !key_heard, last_time, clock_read, now, key_window);
  clock_read = now;
  if (!step.drops_key)
    return;
  key_dropped = true;
  if (step.warn)
    ROS_WARN("the clock stepped back %.3f s: the key stops counting; commanded zero speed until a new key comes",
             step.back);
}

void TeleopTavik::dropKeyOnStoppedClock(const ros::Time& now)
{
  if (!clock_watch)
    return;
  clock_watch->watch(key_heard && !key_dropped && vozevudu::keyCounts(last_time, now, key_window));
  const bool clock_can_move = clock_watch->connected();
  if (clock_can_move)
    clock_stop_warned = false;
  if (!vozevudu::dropsKey(key_dropped || !key_heard, clock_can_move, last_time, now, key_window))
    return;
  key_dropped = true;
  if (!clock_stop_warned)
    ROS_WARN(
        "simulated time can no longer move, so the key stops counting; /clock has no publisher: "
        "commanded zero speed");
  clock_stop_warned = true;
}

ros::Time TeleopTavik::clockNow() const
{
  // Under simulated time, once this node's own subscription has taken a /clock in, its newest: the
  // messages in the order they were sent, where roscpp's clock is set by two threads.
  const ros::Time now = ros::Time::now();
  if (!clock_seen)
    return now;
  // roscpp's clock behind it (its thread set an older message last) would stamp the lines of this
  // pass with a time before the one decided on.
  if (now < clock_time)
    ros::Time::setNow(clock_time);
  return clock_time;
}

void TeleopTavik::publishCommand()
{
  motors::set_motors command = vozevudu::commandFor({fl_speed, fr_speed, bl_speed, br_speed});
  // The update flags are this node's own; true from construction on, as commandFor has them.
  command.fl_set = fl_set;
  command.fr_set = fr_set;
  command.bl_set = bl_set;
  command.br_set = br_set;
  motors_pub.publish(command);
}

void TeleopTavik::waitForChange(std::chrono::steady_clock::time_point wake)
{
  // A key, a /clock, a stop request or the node's own callbacks end the wait at once. No wait is
  // longer than a period, whatever the pass planned.
  const std::chrono::steady_clock::duration wait = std::max(
      std::chrono::steady_clock::duration::zero(), std::min(wake - std::chrono::steady_clock::now(), pass_period));
  ros::WallDuration timeout;
  timeout.fromNSec(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
  ros::getGlobalCallbackQueue()->callAvailable(timeout);
}

void TeleopTavik::keyListenerLoop()
{
  ROS_INFO("waiting for userinput commands...\n");
  ROS_INFO("current max wait time is:  %f\n", max_wait.toSec());
  if (pass_period > std::chrono::steady_clock::duration::zero())
    ROS_INFO("commanding %g times a second", rate);
  if (learn_repeat)
  {
    ROS_INFO(
        "learning the key repeat: once learned, a held key counts until just after its next repeat is due, "
        "a press %g to %g s; until then each key counts %g s",
        max_wait.toSec(), 2 * max_wait.toSec(), max_wait.toSec());
    // Before the first pass, which is where keys come in.
    vozevudu::KeyRepeat kept;
    if (repeat_store->load(max_wait, kept))
    {
      repeat_learner.startFrom(kept);
      char line[96];
      std::snprintf(line, sizeof line, "starting from the key repeat learned before: %.2f s, %.0f a second",
                    kept.delay.toSec(), 1.0 / kept.interval.toSec());
      sayOnceHeard(line);
    }
  }

  const vozevudu::SendProgress progress(motors_pub);
  uint32_t published = 0;
  if (pass_period > std::chrono::steady_clock::duration::zero())
    driveAtRate(progress, published);
  else
    driveBackToBack(progress, published);

  // The last command every subscriber gets is zero speed with every motor set.
  fl_set = fr_set = bl_set = br_set = true;
  fl_speed = fr_speed = bl_speed = br_speed = 0;
  if (ros::ok())
  {
    publishCommand();
    ++published;
    if (progress.waitUntilSent(published, kStopSendLimit, [] { return !ros::ok(); }))
      ROS_INFO("stopping: zero speed commanded");
    else
      ROS_WARN("stopping: zero speed commanded, but not every subscriber took it within %.1f s",
               kStopSendLimit.toSec());
  }
  vozevudu::endOnStopSignals(kStopSignals);
}

void TeleopTavik::driveBackToBack(const vozevudu::SendProgress& progress, uint32_t& published)
{
  // A command on every pass, the row of the key that counts or zero speed (nothing while another
  // byte counts), the passes one after the other: between them the loop waits only for roscpp to
  // take its commands (publishPaced) and takes in what has come.
  while (!vozevudu::stopRequested())
  {
    const vozevudu::DriveDecision decision = decidePass(clockNow());
    if (decision.situation != vozevudu::Situation::holding)
      publishPaced(progress, published);
    ros::spinOnce();
  }
}

void TeleopTavik::driveAtRate(const vozevudu::SendProgress& progress, uint32_t& published)
{
  // When the next command is due though nothing changes, on a steady clock (a step of the wall clock
  // or simulated time changes neither the rate nor the gaps), and the last command sent.
  std::chrono::steady_clock::time_point heartbeat = std::chrono::steady_clock::now();
  bool sent_any = false;
  vozevudu::DriveSpeeds sent = vozevudu::kStopped;
  vozevudu::wakeOnStop(ros::getGlobalCallbackQueue());
  // The heartbeat and the end of a key's window are deadlines: the kernel would otherwise let a
  // timed wait of this thread run up to 50 us past them.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);

  while (!vozevudu::stopRequested())
  {
    const ros::Time now = clockNow();
    const vozevudu::DriveDecision decision = decidePass(now);
    // Under simulated time the key's end comes with /clock, which wakes the wait by itself.
    const std::chrono::steady_clock::duration key_left =
        ros::Time::isSimTime()
            ? std::chrono::steady_clock::duration::zero()
            : std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  std::chrono::nanoseconds(vozevudu::keyTimeLeft(last_time, now, key_window).toNSec()));
    const vozevudu::RatePass pass =
        vozevudu::planRatePass(decision.situation, !sent_any || !(decision.speeds == sent),
                               std::chrono::steady_clock::now(), heartbeat, pass_period, key_left);
    heartbeat = pass.heartbeat;
    if (pass.publish)
    {
      publishPaced(progress, published);
      sent_any = true;
      sent = decision.speeds;
    }
    waitForChange(std::min(pass.wake, release_wake));
  }

  vozevudu::wakeOnStop(nullptr);
}

vozevudu::DriveDecision TeleopTavik::decidePass(const ros::Time& now)
{
  dropKeyOnClockStep(now);
  dropKeyOnStoppedClock(now);
  release_wake = dropKeyOnLostReleases(now);
  const vozevudu::DriveDecision decision = vozevudu::decideDrive(
      last_key, last_time, now, {fl_speed, fr_speed, bl_speed, br_speed}, key_window, key_dropped);
  if (decision.situation != vozevudu::Situation::holding)
  {
    if (decision.log_stop)
      ROS_INFO("no key press; stopping movement");
    fl_speed = decision.speeds.fl;
    fr_speed = decision.speeds.fr;
    bl_speed = decision.speeds.bl;
    br_speed = decision.speeds.br;
  }
  return decision;
}

void TeleopTavik::publishPaced(const vozevudu::SendProgress& progress, uint32_t& published)
{
  // roscpp queues each publish until its transport thread takes it, and that thread needs a lock
  // that publish() holds for most of each pass. Left to itself the loop outruns the transport thread:
  // the queue grows without bound, and a command that follows a key waits behind every command
  // queued before it. So after each publish the loop waits until the transport thread has taken all
  // but kMaxQueuedCommands of the queue: the commands still go out back to back, at the pace the
  // transport thread can send them. That thread takes a command even when a subscriber's socket is
  // full (the subscriber's own queue drops its oldest), so a stuck subscriber cannot hold the loop.
  publishCommand();
  ++published;
  while (progress.waiting(published) > kMaxQueuedCommands && !vozevudu::stopRequested())
    relaxWhileSpinning();
}

const vozevudu::Program kTavikTeleopProgram = {
    "tavik_teleop",
    "_tavik_teleop",
    {"Opens up a teleop process to send input to the motors",
     "(Remember to create a tavik_teleop_userinput process as well to actually capture keyboard input!)"},
    ros::init_options::NoSigintHandler};

int runTavikTeleop(const std::string& tavikname)
{
  double rate = 0;
  if (!vozevudu::numberParameter(kTavikTeleopProgram, "rate", 0, true,
                                 "a number of commands a second (0: back to back)", rate))
    return 1;
  double max_wait = 0;
  if (!vozevudu::numberParameter(kTavikTeleopProgram, "max_wait", vozevudu::kMaxWaitTime.toSec(), false,
                                 "a number of seconds a key counts, from 0.000000001 to 5 (a key stamped more than "
                                 "5 s before its arrival is taken for one replayed without its clock)",
                                 max_wait, vozevudu::kLongestMaxWait, vozevudu::kShortestMaxWait))
    return 1;
  bool learn_repeat = false;
  if (!vozevudu::boolParameter(kTavikTeleopProgram, "learn_repeat", false, learn_repeat))
    return 1;
  TeleopTavik teleop(tavikname, rate, max_wait, learn_repeat);
  teleop.keyListenerLoop();
  return 0;
}
