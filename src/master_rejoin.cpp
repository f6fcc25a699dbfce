// How the check stays out of the node's way and out of roscpp's shutdown.
//
// ros::master::execute with wait_for_master=false makes one try, but the try itself has no time
// limit: xmlrpcpp's client waits for the answer as long as it takes. A master whose host has gone
// (packets dropped) holds such a call for the kernel's connect timeout, about two minutes, and a
// master that keeps its port but does not answer (a stopped or hung process) holds it for ever. A
// thread stuck there could neither be joined when the node stops nor be left running safely through
// roscpp's shutdown and the process's exit. So the once-a-second question, lookupNode, goes over a
// socket of this file's own, with a deadline that stop() cuts short at once, and uses nothing of
// roscpp; so do the calls to the node's own slave API. The thread calls into roscpp
// (ros::master::execute to register, rosconsole to log) only right after the master has answered,
// each call under the process-wide gate and only while neither the owner (stop()), roscpp
// (ros::isShuttingDown) nor the process (the exit handler) is stopping. stop() and the exit handler
// wait kStopWait at most for a call under way, then leave the thread to end by itself: it makes no
// further roscpp call, and what it uses afterwards (Shared, the gate) is never freed under it.
#include "master_rejoin.h"

#include <ros/master.h>
#include <ros/ros.h>
#include <ros/this_node.h>
#include <ros/xmlrpc_manager.h>
#include <xmlrpcpp/XmlRpcException.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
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
// No answer of a master or of the node itself comes near this; a larger one is refused.
const size_t kMaxResponseBytes = 4 << 20;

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

class Socket
{
public:
  explicit Socket(int fd) : fd(fd)
  {
  }
  ~Socket()
  {
    if (fd >= 0)
      close(fd);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  const int fd;
};

// True once fd is ready for events; false at the deadline or as soon as wake_fd is readable.
bool waitReady(int fd, short events, Clock::time_point deadline, int wake_fd)
{
  for (;;)
  {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return false;
    pollfd waits[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int ready = poll(waits, 2, static_cast<int>(left));
    if (ready < 0 && errno != EINTR)
      return false;
    if (ready > 0)
      return waits[1].revents == 0;  // an error on fd shows in the next send or receive
  }
}

std::string requestText(const std::string& method, const XmlRpc::XmlRpcValue& params, const std::string& host, int port)
{
  std::string body = "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>" + method + "</methodName>\r\n<params>";
  for (int i = 0; i < params.size(); ++i)
    body += "<param>" + params[i].toXml() + "</param>";
  body += "</params></methodCall>\r\n";
  return "POST / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
         "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The body's length from an HTTP header block, or std::string::npos when it gives none.
size_t contentLength(std::string header)
{
  std::transform(header.begin(), header.end(), header.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string field = "\ncontent-length:";
  const size_t at = header.find(field);
  if (at == std::string::npos)
    return std::string::npos;
  return std::strtoul(header.c_str() + at + field.size(), nullptr, 10);
}

// One XML-RPC call over a connection of its own, given up at the time limit or as soon as wake_fd
// is readable. True with the answer's value in result.
bool callWithin(const std::string& uri, const std::string& method, const XmlRpc::XmlRpcValue& params,
                XmlRpc::XmlRpcValue& result, milliseconds limit, int wake_fd)
{
  const Clock::time_point deadline = Clock::now() + limit;
  std::string host;
  int port = 0;
  if (!splitHttpUri(uri, host, port))
    return false;

  addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // A name lookup has no deadline of its own: one that hangs holds only this thread.
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return false;
  Socket sock(socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  const int connected = sock.fd < 0 ? -1 : connect(sock.fd, found->ai_addr, found->ai_addrlen);
  const int connect_errno = errno;
  freeaddrinfo(found);
  if (sock.fd < 0 || (connected < 0 && connect_errno != EINPROGRESS))
    return false;
  if (!waitReady(sock.fd, POLLOUT, deadline, wake_fd))
    return false;
  int error = 0;
  socklen_t error_size = sizeof(error);
  if (getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &error_size) != 0 || error != 0)
    return false;

  const std::string request = requestText(method, params, host, port);
  for (size_t sent = 0; sent < request.size();)
  {
    if (!waitReady(sock.fd, POLLOUT, deadline, wake_fd))
      return false;
    const ssize_t count = send(sock.fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno != EAGAIN && errno != EINTR)
      return false;
    sent += count > 0 ? static_cast<size_t>(count) : 0;
  }

  std::string response;
  size_t body_start = std::string::npos;
  size_t body_size = std::string::npos;
  while (body_start == std::string::npos || body_size == std::string::npos || response.size() < body_start + body_size)
  {
    if (response.size() > kMaxResponseBytes || !waitReady(sock.fd, POLLIN, deadline, wake_fd))
      return false;
    char buffer[4096];
    const ssize_t count = recv(sock.fd, buffer, sizeof(buffer), 0);
    if (count < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    if (count < 0)
      return false;
    if (count == 0)
      break;  // closed by the server: the body is what came
    response.append(buffer, static_cast<size_t>(count));
    if (body_start == std::string::npos)
    {
      const size_t end = response.find("\r\n\r\n");
      if (end != std::string::npos)
      {
        body_start = end + 4;
        body_size = contentLength(response.substr(0, end));
      }
    }
  }
  if (body_start == std::string::npos)
    return false;

  const std::string body = response.substr(body_start);
  const size_t param = body.find("<param>");
  if (body.find("<fault>") != std::string::npos || param == std::string::npos)
    return false;
  int offset = static_cast<int>(param + std::string("<param>").size());
  XmlRpc::XmlRpcValue value(body, &offset);
  if (!value.valid())
    return false;
  result = value;
  return true;
}

// The value of a ROS API answer [code, status message, value], when its code says success.
bool answerValue(XmlRpc::XmlRpcValue& answer, XmlRpc::XmlRpcValue& value)
{
  if (answer.getType() != XmlRpc::XmlRpcValue::TypeArray || answer.size() != 3 ||
      answer[0].getType() != XmlRpc::XmlRpcValue::TypeInt || static_cast<int>(answer[0]) != 1)
    return false;
  value = answer[2];
  return true;
}

bool askOwn(MasterRejoin::Shared& shared, const std::string& method, XmlRpc::XmlRpcValue& value)
{
  XmlRpc::XmlRpcValue params;
  params[0] = shared.name;
  XmlRpc::XmlRpcValue answer;
  return callWithin(shared.own_uri, method, params, answer, kOwnAnswerLimit, shared.wake_fd) &&
         answerValue(answer, value) && value.getType() == XmlRpc::XmlRpcValue::TypeArray;
}

MasterView askMaster(MasterRejoin::Shared& shared)
{
  XmlRpc::XmlRpcValue params;
  params[0] = shared.name;
  params[1] = shared.name;
  XmlRpc::XmlRpcValue answer;
  if (!callWithin(shared.master_uri, "lookupNode", params, answer, kMasterAnswerLimit, shared.wake_fd) ||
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
    if (!callWithin(shared.own_uri, "publisherUpdate", update, answer, kOwnAnswerLimit, shared.wake_fd))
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

bool splitHttpUri(const std::string& uri, std::string& host, int& port)
{
  const std::string scheme = "http://";
  if (uri.compare(0, scheme.size(), scheme) != 0)
    return false;
  const size_t host_start = scheme.size();
  size_t host_end, colon;
  if (uri.size() > host_start && uri[host_start] == '[')  // [IPv6 address]:port
  {
    host_end = uri.find(']', host_start);
    if (host_end == std::string::npos)
      return false;
    colon = host_end + 1;
    host = uri.substr(host_start + 1, host_end - host_start - 1);
  }
  else
  {
    colon = uri.find_first_of(":/", host_start);
    host_end = colon;
    host = uri.substr(host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start);
  }
  if (host.empty() || colon >= uri.size() || uri[colon] != ':')
    return false;
  const size_t digits_end = uri.find('/', colon + 1);
  const std::string digits =
      uri.substr(colon + 1, digits_end == std::string::npos ? std::string::npos : digits_end - colon - 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = std::atoi(digits.c_str());
  return port > 0 && port <= 65535;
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
