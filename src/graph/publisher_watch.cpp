#include "vozevudu/graph/publisher_watch.h"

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
// The node's own slave API, answered by roscpp's XML-RPC thread in this process.
const std::chrono::milliseconds kOwnAnswerLimit(500);
}  // namespace

PublisherWatch::PublisherWatch(std::string topic, std::chrono::milliseconds interval)
  : PublisherWatch(ros::XMLRPCManager::instance()->getServerURI(), ros::this_node::getName(), std::move(topic),
                   interval)
{
}

PublisherWatch::PublisherWatch(std::string own_uri, std::string name, std::string topic,
                               std::chrono::milliseconds interval)
  : own_uri_(std::move(own_uri))
  , name_(std::move(name))
  , topic_(std::move(topic))
  , interval_(interval)
  , wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))  // without one, the destructor waits for the answer
  , publisher_connected_(true)
  , messages_(0)
  , heard_when_asked_(0)
{
  // The thread takes no signals: they stay with the node's own threads. It inherits the mask in place
  // when it starts.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  thread_ = std::thread(&PublisherWatch::run, this);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

PublisherWatch::~PublisherWatch()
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

void PublisherWatch::watch(bool watched)
{
  if (watched == watched_by_loop_)
    return;
  watched_by_loop_ = watched;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watching_ = watched;
  }
  wake_.notify_all();
}

bool PublisherWatch::connected() const
{
  return publisher_connected_.load() || messages_.load() > heard_when_asked_.load();
}

bool PublisherWatch::connectedNow()
{
  std::vector<std::string> links;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!answered_)
      return true;
    links = links_;
  }
  return std::any_of(links.begin(), links.end(), roscpp_internals::publisherLinkUp) ||
         messages_.load() > heard_when_asked_.load();
}

void PublisherWatch::forget()
{
  std::lock_guard<std::mutex> lock(mutex_);
  answered_ = false;
  links_.clear();
  publisher_connected_ = true;
}

void PublisherWatch::heard()
{
  messages_.fetch_add(1);
}

void PublisherWatch::check()
{
  // A message heard while the question is under way counts against its answer, which may have been
  // made before that publisher connected.
  const uint64_t heard = messages_.load();
  XmlRpc::XmlRpcValue params, bus_info;
  params[0] = name_;
  if (!callApiWithin(own_uri_, "getBusInfo", params, bus_info, kOwnAnswerLimit, wake_fd_))
    return;
  std::vector<std::string> links = roscpp_internals::publisherLinkInfos(bus_info, topic_);
  links.erase(std::remove_if(links.begin(), links.end(),
                             [](const std::string& link) { return !roscpp_internals::publisherLinkUp(link); }),
              links.end());
  std::lock_guard<std::mutex> lock(mutex_);
  // In this order: between the two stores connected() sees the new answer with the older count,
  // which errs towards a publisher that is there.
  publisher_connected_ = !links.empty();
  heard_when_asked_ = heard;
  links_ = std::move(links);
  answered_ = true;
  answers_.fetch_add(1);
}

void PublisherWatch::run()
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
    // The next question an interval later at the soonest, whether the same watch goes on or another
    // one has started.
    if (wake_.wait_for(lock, interval_, [this] { return stop_; }))
      return;
  }
}
}  // namespace vozevudu
