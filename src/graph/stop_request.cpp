#include "vozevudu/graph/stop_request.h"

#include "vozevudu/graph/roscpp_internals.h"

#include <boost/make_shared.hpp>
#include <ros/callback_queue_interface.h>
#include <ros/console.h>
#include <ros/init.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>

namespace vozevudu
{
namespace
{
// Set from a signal handler and from roscpp's XML-RPC thread; read by the node's loop.
std::atomic<bool> g_stop_requested(false);
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// The write end of the pipe that carries a stop to the waker thread, once wakeOnStop made it: a
// signal handler may write to a pipe, but not touch a callback queue.
std::atomic<int> g_stop_pipe(-1);
static_assert(std::atomic<int>::is_always_lock_free, "read in a signal handler");

// The queue a stop wakes, and its lock.
std::mutex g_woken_mutex;
ros::CallbackQueueInterface* g_woken_queue = nullptr;

// Async-signal-safe.
void noteStop()
{
  g_stop_requested = true;
  const int pipe_in = g_stop_pipe;
  if (pipe_in >= 0)
  {
    const int saved_errno = errno;
    const char byte = 1;
    // A full pipe has a wake waiting already.
    const ssize_t written = write(pipe_in, &byte, 1);
    static_cast<void>(written);
    errno = saved_errno;
  }
}

void markStop(int /*signal*/)
{
  noteStop();
}

// Does nothing: its arrival on the queue is what ends the wait.
class StopWake : public ros::CallbackInterface
{
public:
  CallResult call() override
  {
    return Success;
  }
};

// For the life of the process: reads the pipe and wakes the queue of the moment.
void wakeQueues(int pipe_out)
{
  for (;;)
  {
    char bytes[64];
    const ssize_t got = read(pipe_out, bytes, sizeof bytes);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return;
    const std::lock_guard<std::mutex> lock(g_woken_mutex);
    if (g_woken_queue)
      g_woken_queue->addCallback(boost::make_shared<StopWake>());
  }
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
        noteStop();
      });
}

bool stopRequested()
{
  return g_stop_requested || !ros::ok();
}

void wakeOnStop(ros::CallbackQueueInterface* queue)
{
  static std::once_flag started;
  std::call_once(started,
                 []
                 {
                   int ends[2];
                   // Without the pipe a loop sees a stop only when its wait ends by itself.
                   if (pipe2(ends, O_CLOEXEC) != 0)
                     return;
                   fcntl(ends[1], F_SETFL, O_NONBLOCK);
                   // Blocked in read until the process ends; it holds nothing that needs an orderly end.
                   std::thread(wakeQueues, ends[0]).detach();
                   g_stop_pipe = ends[1];
                 });
  {
    const std::lock_guard<std::mutex> lock(g_woken_mutex);
    g_woken_queue = queue;
  }
  // A stop asked for before the queue was set wakes it too.
  if (queue && g_stop_requested)
    noteStop();
}

}  // namespace vozevudu
