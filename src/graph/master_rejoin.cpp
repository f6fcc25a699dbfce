// How the check stays out of the node's way and out of roscpp's shutdown.
//
// ros::master::execute with wait_for_master=false makes one try, but the try itself has no time
// limit: xmlrpcpp's client waits for the answer as long as it takes. A master whose host has gone
// (packets dropped) holds such a call for the kernel's connect timeout, about two minutes, and a
// master that keeps its port but does not answer (a stopped or hung process) holds it for ever. A
// thread stuck there could neither be joined when the node stops nor be left running safely through
// roscpp's shutdown and the process's exit. So the once-a-second question, lookupNode, goes through
// master_client's callWithin, with a deadline that stop() cuts short at once, and uses nothing of
// roscpp; so do the calls to the node's own slave API. The thread calls into roscpp
// (ros::master::execute to register, rosconsole to log) only right after the master has answered,
// each call under the process-wide gate and only while neither the owner (stop()), roscpp
// (ros::isShuttingDown) nor the process (the exit handler) is stopping. stop() and the exit handler
// wait kStopWait at most for a call under way, then leave the thread to end by itself: it makes no
// further roscpp call, and what it uses afterwards (Shared, the gate) is never freed under it.
#include "vozevudu/graph/master_rejoin.h"

#include "vozevudu/graph/master_client.h"

#include <ros/master.h>
#include <ros/ros.h>
#include <ros/this_node.h>
#include <ros/xmlrpc_manager.h>
#include <xmlrpcpp/XmlRpcException.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace vozevudu
{
namespace
{
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const milliseconds kCheckInterval(1000);
// A master answers lookupNode in a few milliseconds; one that takes longer counts as gone.
const milliseconds kMasterAnswerLimit(500);
// The node's own slave API, answered by roscpp's XML-RPC thread in this process.
const milliseconds kOwnAnswerLimit(2000);
// The longest stop() or the process's exit waits for a registration call under way.
const milliseconds kStopWait(200);

// Shared by every check in the process and never destroyed: a thread left to end by itself may
// still pass through it while the process exits.
struct RoscppGate
{
  std::mutex calls;  // held around each roscpp call of a check thread
  std::atomic<bool> exiting{false};
};

RoscppGate& gate()
{
  static RoscppGate* const the_gate = new RoscppGate;
  return *the_gate;
}

// Registered after roscpp has started, so it runs before roscpp's own objects are destroyed.
// Polls try_lock() rather than calling a timed lock: that is pthread_mutex_clocklock, which the thread
// sanitizer does not follow, and it then reports the unlock as one of a mutex nobody locked.
void closeGateAtExit()
{
  gate().exiting = true;
  const Clock::time_point deadline = Clock::now() + kStopWait;
  while (!gate().calls.try_lock())
  {
    if (Clock::now() >= deadline)
      return;
    std::this_thread::sleep_for(milliseconds(1));
  }
  gate().calls.unlock();
}
}  // namespace

struct MasterRejoin::Shared
{
  std::string master_uri;
  std::string own_uri;
  std::string name;
  int wake_fd = -1;  // an eventfd made readable by stop(): cuts a socket wait short

  std::mutex mutex;
  std::condition_variable changed;
  bool stop_requested = false;
  bool finished = false;

  bool stopRequested()
  {
    std::lock_guard<std::mutex> lock(mutex);
    return stop_requested;
  }

  ~Shared()
  {
    if (wake_fd >= 0)
      close(wake_fd);
  }
};

namespace
{
// Held around one roscpp call; false when none may be made any more.
class RoscppCall
{
public:
  explicit RoscppCall(MasterRejoin::Shared& shared) : lock_(gate().calls)
  {
    allowed_ = !gate().exiting && !ros::isShuttingDown() && !shared.stopRequested();
  }

  explicit operator bool() const
  {
    return allowed_;
  }

private:
  std::unique_lock<std::mutex> lock_;
  bool allowed_;
};

bool askOwn(MasterRejoin::Shared& shared, const std::string& method, XmlRpc::XmlRpcValue& value)
{
  XmlRpc::XmlRpcValue params;
  params[0] = shared.name;
  return callApiWithin(shared.own_uri, method, params, value, kOwnAnswerLimit, shared.wake_fd) &&
         value.getType() == XmlRpc::XmlRpcValue::TypeArray;
}

MasterView askMaster(MasterRejoin::Shared& shared)
{
  XmlRpc::XmlRpcValue params;
  params[0] = shared.name;
  params[1] = shared.name;
  XmlRpc::XmlRpcValue answer;
  if (callWithin(shared.master_uri, "lookupNode", params, answer, kMasterAnswerLimit, shared.wake_fd) !=
          CallResult::answered ||
      answer.getType() != XmlRpc::XmlRpcValue::TypeArray || answer.size() != 3 ||
      answer[0].getType() != XmlRpc::XmlRpcValue::TypeInt)
    return MasterView::unreachable;
  if (static_cast<int>(answer[0]) != 1)
    return MasterView::lacks_this_node;
  if (answer[2].getType() == XmlRpc::XmlRpcValue::TypeString && static_cast<std::string>(answer[2]) == shared.own_uri)
    return MasterView::lists_this_node;
  return MasterView::lists_another_node;
}

// Registers every publication and subscription of the node with the master, then gives each
// subscription its publishers. Throws XmlRpc::XmlRpcException on an answer of the wrong shape.
bool registerAgain(MasterRejoin::Shared& shared, int& publications, int& subscriptions)
{
  XmlRpc::XmlRpcValue published, subscribed, bus;  // [[topic, type], ...] and the node's connections
  if (!askOwn(shared, "getPublications", published) || !askOwn(shared, "getSubscriptions", subscribed) ||
      !askOwn(shared, "getBusInfo", bus))
    return false;

  for (int i = 0; i < published.size(); ++i)
  {
    XmlRpc::XmlRpcValue args, response, payload;
    args[0] = shared.name;
    args[1] = published[i][0];
    args[2] = published[i][1];
    args[3] = shared.own_uri;
    RoscppCall call(shared);
    if (!call || !ros::master::execute("registerPublisher", args, response, payload, false))
      return false;
  }

  for (int i = 0; i < subscribed.size(); ++i)
  {
    const std::string topic = subscribed[i][0];
    XmlRpc::XmlRpcValue args, response, payload;
    args[0] = shared.name;
    args[1] = topic;
    args[2] = subscribed[i][1];
    args[3] = shared.own_uri;
    {
      RoscppCall call(shared);
      if (!call || !ros::master::execute("registerSubscriber", args, response, payload, false))
        return false;
    }
    std::vector<std::string> named, connected;
    for (int p = 0; p < payload.size(); ++p)
      named.push_back(payload[p]);
    // getBusInfo: [id, publisher's XML-RPC address, "i" for incoming, transport, topic, ...]
    for (int c = 0; c < bus.size(); ++c)
      if (bus[c].size() > 4 && static_cast<std::string>(bus[c][2]) == "i" &&
          static_cast<std::string>(bus[c][4]) == topic)
        connected.push_back(bus[c][1]);

    XmlRpc::XmlRpcValue update, answer;
    update[0] = shared.name;
    update[1] = topic;
    update[2].setSize(0);
    const std::vector<std::string> publishers = publishersToKeep(named, connected);
    for (size_t p = 0; p < publishers.size(); ++p)
      update[2][static_cast<int>(p)] = publishers[p];
    if (callWithin(shared.own_uri, "publisherUpdate", update, answer, kOwnAnswerLimit, shared.wake_fd) !=
        CallResult::answered)
      return false;
  }
  publications = published.size();
  subscriptions = subscribed.size();
  return true;
}

void checkMaster(std::shared_ptr<MasterRejoin::Shared> shared)
{
  RejoinState state = kJustRegistered;
  for (;;)
  {
    {
      std::unique_lock<std::mutex> lock(shared->mutex);
      shared->changed.wait_for(lock, kCheckInterval, [&] { return shared->stop_requested; });
      if (shared->stop_requested)
        break;
    }
    if (gate().exiting || ros::isShuttingDown())
      break;

    const RejoinStep step = decideRejoin(state, askMaster(*shared));
    state = step.next;
    if (step.warn_gone)
    {
      RoscppCall call(*shared);
      if (call)
        ROS_WARN(
            "the ROS master at %s does not answer; connections made before keep working, and this node "
            "registers again when the master is back",
            shared->master_uri.c_str());
    }
    if (!step.register_again)
      continue;
    int publications = 0, subscriptions = 0;
    bool registered = false;
    try
    {
      registered = registerAgain(*shared, publications, subscriptions);
    }
    catch (const XmlRpc::XmlRpcException&)
    {
      // An answer of the wrong shape: tried again at the next check.
    }
    if (!registered)
      continue;
    state.owed = false;
    RoscppCall call(*shared);
    if (call)
      ROS_INFO("registered again with the ROS master at %s: %d publications, %d subscriptions",
               shared->master_uri.c_str(), publications, subscriptions);
  }
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->finished = true;
  }
  shared->changed.notify_all();
}
}  // namespace

RejoinStep decideRejoin(RejoinState state, MasterView view)
{
  switch (view)
  {
    case MasterView::unreachable:
      return {{false, true}, state.reachable, false};
    case MasterView::lists_another_node:
      return {{true, false}, false, false};
    case MasterView::lacks_this_node:
      return {{true, true}, false, true};
    case MasterView::lists_this_node:
      return {{true, state.owed}, false, state.owed};
  }
  return {state, false, false};
}

std::vector<std::string> publishersToKeep(std::vector<std::string> named, const std::vector<std::string>& connected)
{
  for (const std::string& uri : connected)
    if (std::find(named.begin(), named.end(), uri) == named.end())
      named.push_back(uri);
  return named;
}

MasterRejoin::MasterRejoin() : shared_(std::make_shared<Shared>())
{
  shared_->master_uri = ros::master::getURI();
  shared_->own_uri = ros::XMLRPCManager::instance()->getServerURI();
  shared_->name = ros::this_node::getName();
  shared_->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // without one, stop() waits for the deadline
  static std::once_flag exit_handler;
  std::call_once(exit_handler,
                 []
                 {
                   gate();
                   std::atexit(closeGateAtExit);
                 });
  // The thread takes no signals: they stay with the node's own threads, whichever way it waits
  // for them. It inherits the mask in place when it starts.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  thread_ = std::thread(checkMaster, shared_);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

MasterRejoin::~MasterRejoin()
{
  stop();
}

void MasterRejoin::stop()
{
  if (!thread_.joinable())
    return;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->stop_requested = true;
  }
  shared_->changed.notify_all();
  const uint64_t wake = 1;
  if (shared_->wake_fd >= 0 && write(shared_->wake_fd, &wake, sizeof(wake)) < 0)
  {
    // Not woken: a socket wait under way ends at its deadline instead.
  }
  std::unique_lock<std::mutex> lock(shared_->mutex);
  const bool finished = shared_->changed.wait_for(lock, kStopWait, [this] { return shared_->finished; });
  lock.unlock();
  if (finished)
    thread_.join();
  else
    thread_.detach();  // in a registration call; it ends by itself when the call returns
}
}  // namespace vozevudu
