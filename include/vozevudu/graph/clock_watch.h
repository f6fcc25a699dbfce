// Under simulated time, whether the clock can still move: whether /clock still has a publisher
// connected to this node, asked while a key counts. When the last one has gone (a replay that
// ended, a simulator that quit or was killed), simulated time stands still for good, and a key's
// half second would never end.
#ifndef VOZEVUDU_GRAPH_CLOCK_WATCH_H
#define VOZEVUDU_GRAPH_CLOCK_WATCH_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace vozevudu
{
// Asks the node's own slave API for its connections (getBusInfo) while a key counts, the only time
// the answer matters: at once when one starts to count, then every kClockCheckInterval while keys
// count, on a thread of its own that calls nothing of roscpp. It counts the links to publishers of
// /clock that are connected (roscpp_internals::publisherLinkUp): a publisher that unregistered is gone
// from them at once, one that was killed once its connection has dropped. While no key counts it
// asks nothing: each question is a connection to the node's own XML-RPC server, and takes the lock
// that publishing takes. Construct it after ros::init, once the node has started.
class ClockWatch
{
public:
  ClockWatch();

  // The watch of node name, whose slave API answers at own_uri.
  ClockWatch(std::string own_uri, std::string name);

  // Ends the check at once (a call under way is cut short) and joins its thread.
  ~ClockWatch();

  // Whether a key counts now; called by the drive loop on every pass, from one thread. Only a change
  // wakes the watch's thread.
  void watch(bool key_counts);

  // False once the last answer found no connected publisher of /clock and no clock message has come
  // since its question was asked (clockHeard). True before any answer; a question that gets no answer
  // changes nothing.
  bool canMove() const;

  // A clock message came: a publisher is there, even when the last answer was given before it
  // connected. Called for each message of the node's own subscription to /clock.
  void clockHeard();

  ClockWatch(const ClockWatch&) = delete;
  ClockWatch& operator=(const ClockWatch&) = delete;

private:
  void check();
  void run();

  std::string own_uri_;
  std::string name_;
  int wake_fd_;  // an eventfd made readable by the destructor: cuts a call under way short

  std::atomic<bool> publisher_connected_;
  std::atomic<uint64_t> clock_messages_;    // heard so far
  std::atomic<uint64_t> heard_when_asked_;  // heard when the last answered question was asked

  bool key_counts_ = false;  // as the loop last said, on its own thread

  std::mutex mutex_;
  std::condition_variable wake_;
  bool watching_ = false;  // key_counts_, for the watch's thread
  bool stop_ = false;
  std::thread thread_;  // last: started once everything above is set
};
}  // namespace vozevudu

#endif  // VOZEVUDU_GRAPH_CLOCK_WATCH_H
