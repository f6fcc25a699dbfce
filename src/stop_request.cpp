#include "stop_request.h"

#include <ros/console.h>
#include <ros/init.h>
#include <ros/xmlrpc_manager.h>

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

void answerShutdown(XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result)
{
  // params: the caller's name and the reason it gives.
  if (params.getType() == XmlRpc::XmlRpcValue::TypeArray && params.size() > 1 &&
      params[1].getType() == XmlRpc::XmlRpcValue::TypeString)
    ROS_INFO("shutdown requested: %s", static_cast<std::string>(params[1]).c_str());
  g_stop_requested = true;
  result = ros::xmlrpc::responseInt(1, "", 0);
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
  const ros::XMLRPCManagerPtr& xmlrpc = ros::XMLRPCManager::instance();
  xmlrpc->unbind("shutdown");
  xmlrpc->bind("shutdown", answerShutdown);
}

bool stopRequested()
{
  return g_stop_requested || !ros::ok();
}

}  // namespace vozevudu
