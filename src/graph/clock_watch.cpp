#include "vozevudu/graph/clock_watch.h"

#include "vozevudu/graph/master_client.h"
#include "vozevudu/graph/roscpp_internals.h"

#include <ros/this_node.h>
#include <ros/xmlrpc_manager.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

namespace vozevudu
{
namespace
{
// How often the links are looked at: the bound, with the answer's few milliseconds, on how long a key
// goes on counting once the last clock publisher has gone.
const std::chrono::milliseconds kClockCheckInterval(100);

// The node's own slave API, answered by roscpp's XML-RPC thread in this process.
const std::chrono::milliseconds kOwnAnswerLimit(500);

const char* const kClockTopic = "/clock";
}  // namespace

ClockWatch::ClockWatch() : ClockWatch(ros::XMLRPCManager::instance()->getServerURI(), ros::this_node::getName())
{
}

ClockWatch::ClockWatch(std::string own_uri, std::string name)
  : own_uri_(std::move(own_uri))
  , name_(std::move(name))
  , wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))  // without one, the destructor waits for the answer
  , publisher_connected_(true)
  , clock_messages_(0)
  , heard_when_asked_(0)
{
  // The thread takes no signals: they stay with the node's own threads. It inherits the mask in place
  // when it starts.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  thread_ = std::thread(&ClockWatch::run, this);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

ClockWatch::~ClockWatch()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  const uint64_t wake = 1;
  if (wake_fd_ >= 0 && write(wake_fd_, &wake, sizeof(wake)) < 0)
  {
    // Not woken: a call under way ends at its deadline instead.
  }
  thread_.join();
  if (wake_fd_ >= 0)
    close(wake_fd_);
}

void ClockWatch::watch(bool key_counts)
{
  if (key_counts == key_counts_)
    return;
  key_counts_ = key_counts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watching_ = key_counts;
  }
  wake_.notify_all();
}

bool ClockWatch::canMove() const
{
  return publisher_connected_.load() || clock_messages_.load() > heard_when_asked_.load();
}

void ClockWatch::clockHeard()
{
  clock_messages_.fetch_add(1);
}

void ClockWatch::check()
{
  // A message heard while the question is under way counts against its answer, which may have been
  // made before that publisher connected.
  const uint64_t heard = clock_messages_.load();
  XmlRpc::XmlRpcValue params, bus_info;
  params[0] = name_;
  if (!callApiWithin(own_uri_, "getBusInfo", params, bus_info, kOwnAnswerLimit, wake_fd_))
    return;
  const std::vector<std::string> links = roscpp_internals::publisherLinkInfos(bus_info, kClockTopic);
  // In this order: between the two stores canMove sees the new answer with the older count, which
  // errs towards a clock that can move.
  publisher_connected_ = std::any_of(links.begin(), links.end(), roscpp_internals::publisherLinkUp);
  heard_when_asked_ = heard;
}

void ClockWatch::run()
{
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;)
  {
    wake_.wait(lock, [this] { return stop_ || watching_; });
    if (stop_)
      return;
    lock.unlock();
    check();
    lock.lock();
    // The next question a period later at the soonest, whether the same key still counts or another
    // one has started to.
    if (wake_.wait_for(lock, kClockCheckInterval, [this] { return stop_; }))
      return;
  }
}
}  // namespace vozevudu
