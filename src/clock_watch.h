// Under simulated time, whether the clock can still move: whether /clock still has a publisher
// connected to this node. When the last one has gone (a replay that ended, a simulator that quit or
// was killed), simulated time stands still for good, and a key's half second would never end.
#ifndef VOZEVUDU_CLOCK_WATCH_H
#define VOZEVUDU_CLOCK_WATCH_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vozevudu
{
// Asks the node's own slave API for its connections (getBusInfo) at once and then every
// kClockCheckInterval, on a thread of its own that calls nothing of roscpp, and counts the links to
// publishers of /clock that are connected (roscpp_internals::publisherLinkUp): a publisher that
// unregistered is gone from them at once, one that was killed once its connection has dropped.
// Construct it after ros::init, once the node has started.
class ClockWatch
{
public:
  ClockWatch();

  // Ends the check at once (a call under way is cut short) and joins its thread.
  ~ClockWatch();

  // False once the last check found no connected publisher of /clock and no clock message has come
  // since (clockHeard). A check that gets no answer changes nothing.
  bool canMove() const;

  // A clock message came: a publisher is there, even when the last check was made before it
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
  std::atomic<bool> heard_since_check_;

  std::mutex mutex_;
  std::condition_variable stop_asked_;
  bool stop_ = false;
  std::thread thread_;  // last: started once everything above is set
};
}  // namespace vozevudu

#endif  // VOZEVUDU_CLOCK_WATCH_H
