#include "stop_request.h"

#include "roscpp_internals.h"

#include <ros/console.h>
#include <ros/init.h>

#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>

namespace vozevudu
{
namespace
{
// Set from a signal handler and from roscpp's XML-RPC thread; read by the node's loop.
std::atomic<bool> g_stop_requested(false);
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

void markStop(int /*signal*/)
{
  g_stop_requested = true;
}

// A second stop request, after the first one's work is done: a signal's default action would end the
// node with the signal's status instead of 0.
void endNow(int /*signal*/)
{
  _exit(0);
}
}  // namespace

void catchStopSignals(std::initializer_list<int> signals)
{
  for (const int signal : signals)
    std::signal(signal, markStop);
}

void endOnStopSignals(std::initializer_list<int> signals)
{
  for (const int signal : signals)
    std::signal(signal, endNow);
}

void catchShutdownCalls()
{
  roscpp_internals::takeOverShutdown(
      [](const std::string& reason)
      {
        if (!reason.empty())
          ROS_INFO("shutdown requested: %s", reason.c_str());
        g_stop_requested = true;
      });
}

bool stopRequested()
{
  return g_stop_requested || !ros::ok();
}

}  // namespace vozevudu
