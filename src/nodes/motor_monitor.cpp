#include "vozevudu/nodes/motor_monitor.h"

#include "vozevudu/graph/program_start.h"
#include "vozevudu/graph/stop_request.h"
#include "vozevudu/monitor_text/motor_status.h"

#include <ros/callback_queue.h>
#include <ros/ros.h>

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>

namespace
{
using Clock = std::chrono::steady_clock;

const Clock::duration kRefreshInterval = std::chrono::milliseconds(100);
// Without a terminal the line goes to a log: once a second, and whenever what it says changes.
const Clock::duration kPlainInterval = std::chrono::seconds(1);

// A line wider than the terminal would wrap, and the carriage return would then rewrite only its
// last row: cut it to fit instead.
std::string fitTerminal(const std::string& line)
{
  winsize size = {};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1 && line.size() >= size.ws_col)
    return line.substr(0, size.ws_col - 1);
  return line;
}

double seconds(Clock::duration d)
{
  return std::chrono::duration<double>(d).count();
}

// What a plain line is about, to tell when it changes: none, gone, or the motion.
std::string gist(const vozevudu::MonitorState& state)
{
  if (state.received == 0)
    return "none";
  if (state.since_latest > vozevudu::kSilenceLimitSeconds)
    return "gone";
  return vozevudu::motion(state.latest);
}
}  // namespace

MotorMonitor::MotorMonitor(const std::string& tavikname, bool on_terminal, bool last_command)
  : node(), on_terminal(on_terminal), received(0), latest{0, 0, 0, 0}, latest_all_set(false)
{
  if (last_command)
  {
    // TCP alone: the zero tavik_teleop sends last is the newest of its queue, and reaches a TCP
    // subscriber before the connection closes; a datagram can be dropped.
    commands_sub = node.subscribe(tavikname + "/set_motors", 10, &MotorMonitor::set_motors_callback, this,
                                  ros::TransportHints().reliable());
    return;
  }
  // UDP first (TCP only for a publisher without it): when commands come faster than this node takes
  // them, the kernel drops the surplus datagrams, so the line shows the newest command. Over TCP the
  // surplus waits in the socket buffers, and how stale that gets is up to the kernel's buffer tuning.
  // A queue of 10 costs under a millisecond of delay and counts far more of the stream than 1 does.
  commands_sub = node.subscribe(tavikname + "/set_motors", 10, &MotorMonitor::set_motors_callback, this,
                                ros::TransportHints().unreliable().reliable());
}

void MotorMonitor::set_motors_callback(const motors::set_motors::ConstPtr& msg)
{
  latest = {msg->fl_speed, msg->fr_speed, msg->bl_speed, msg->br_speed};
  latest_all_set = msg->fl_set && msg->fr_set && msg->bl_set && msg->br_set;
  ++received;
}

void MotorMonitor::lastCommandLoop()
{
  bool told = false;
  while (!vozevudu::stopRequested())
  {
    // The publisher's connection closes after its last command: what came before is queued by then.
    const bool gone = received > 0 && commands_sub.getNumPublishers() == 0;
    ros::getGlobalCallbackQueue()->callAvailable(ros::WallDuration(0.05));
    if (gone)
      break;
    if (received > 0 && !told)
    {
      std::printf("receiving commands\n");
      std::fflush(stdout);
      told = true;
    }
  }
  ros::getGlobalCallbackQueue()->callAvailable();
  std::printf("%s\n", vozevudu::lastCommandLine(received, latest, latest_all_set).c_str());
  std::fflush(stdout);
}

void MotorMonitor::monitorLoop()
{
  const std::string topic = commands_sub.getTopic();
  Clock::time_point last_refresh = Clock::now();
  Clock::time_point last_arrival = last_refresh;
  Clock::time_point last_plain = last_refresh - kPlainInterval;
  long long counted = 0;
  std::string last_gist;

  while (ros::ok())
  {
    ros::getGlobalCallbackQueue()->callAvailable(ros::WallDuration(0.01));
    const Clock::time_point now = Clock::now();
    if (now - last_refresh < kRefreshInterval)
      continue;

    const long long fresh = received - counted;
    if (fresh > 0)
      last_arrival = now;
    const vozevudu::MonitorState state = {received, latest, seconds(now - last_arrival),
                                          fresh / seconds(now - last_refresh)};
    counted = received;
    last_refresh = now;

    const std::string line = vozevudu::statusLine(topic, state);
    if (on_terminal)
    {
      std::printf("\r%s\033[K", fitTerminal(line).c_str());
      std::fflush(stdout);
      continue;
    }
    const std::string what = gist(state);
    if (what != last_gist || now - last_plain >= kPlainInterval)
    {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      last_gist = what;
      last_plain = now;
    }
  }
  if (on_terminal)
    std::printf("\n");
}

const vozevudu::Program kMotorMonitorProgram = {
    "motor_monitor", "_motor_monitor", {"Shows the motor commands sent to one robot"}, 0};

int runMotorMonitor(const std::string& tavikname)
{
  bool last_command = false;
  ros::param::param("~last_command", last_command, false);
  MotorMonitor monitor(tavikname, isatty(STDOUT_FILENO), last_command);
  if (!last_command)
  {
    monitor.monitorLoop();
    return 0;
  }
  // Its line comes after the stop, also after SIGTERM or a hang-up.
  vozevudu::catchStopSignals({SIGINT, SIGTERM, SIGHUP});
  monitor.lastCommandLoop();
  return 0;
}
