// Whether a topic this node subscribes to still has a publisher connected, asked only while the
// answer matters. Under simulated time, /clock: when its last publisher has gone (a replay that ended,
// a simulator that quit or was killed), simulated time stands still for good, and a key's half second
// would never end. The key releases: when the keyboard node that sends them has gone (it ended, or
// was killed), the key it holds would count until its bound.
#ifndef VOZEVUDU_GRAPH_PUBLISHER_WATCH_H
#define VOZEVUDU_GRAPH_PUBLISHER_WATCH_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vozevudu
{
// Asks the node's own slave API for its connections (getBusInfo) while watched, the only time the
// answer matters: at once when the watch starts, then every interval while it goes on, on a thread of
// its own that calls nothing of roscpp. It counts the links to publishers of the topic that are
// connected (roscpp_internals::publisherLinkUp): a publisher that unregistered is gone from them at
// once, one that was killed once its connection has dropped. While not watched it asks nothing: each
// question is a connection to the node's own XML-RPC server, and takes the lock that publishing takes.
// Construct it after ros::init, once the node has started.
class PublisherWatch
{
public:
  // The watch of topic (resolved) in this node.
  PublisherWatch(std::string topic, std::chrono::milliseconds interval);

  // The watch of topic in node name, whose slave API answers at own_uri.
  PublisherWatch(std::string own_uri, std::string name, std::string topic, std::chrono::milliseconds interval);

  // Ends the check at once (a call under way is cut short) and joins its thread.
  ~PublisherWatch();

  // Whether the answer matters now; called by the drive loop on every pass, from one thread. Only a
  // change wakes the watch's thread.
  void watch(bool watched);

  // False once the last answer found no connected publisher and no message has come since its question
  // was asked (heard). True before any answer; a question that gets no answer changes nothing.
  bool connected() const;

  // connected(), with the links of the last answer looked at again now: a link whose connection has
  // closed since (its publisher killed, or ended) counts no more. A few system calls, no question:
  // the loop may ask it far more often than the watch asks the node.
  bool connectedNow();

  // Takes the last answer for none: connected() and connectedNow() are true until the next one. For
  // a change the node sees itself (another publisher linked), which the last answer predates.
  void forget();

  // How many answers have come so far.
  uint64_t answers() const
  {
    return answers_.load();
  }

  // A message came: a publisher is there, even when the last answer was given before it connected.
  // Called for each message of the node's own subscription to the topic.
  void heard();

  PublisherWatch(const PublisherWatch&) = delete;
  PublisherWatch& operator=(const PublisherWatch&) = delete;

private:
  void check();
  void run();

  std::string own_uri_;
  std::string name_;
  std::string topic_;
  std::chrono::milliseconds interval_;
  int wake_fd_;  // an eventfd made readable by the destructor: cuts a call under way short

  std::atomic<bool> publisher_connected_;
  std::atomic<uint64_t> messages_;          // heard so far
  std::atomic<uint64_t> heard_when_asked_;  // heard when the last answered question was asked
  std::atomic<uint64_t> answers_{0};

  bool watched_by_loop_ = false;  // as the loop last said, on its own thread

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::string> links_;  // the transport info of the last answer's connected links
  bool answered_ = false;           // links_ holds an answer
  bool watching_ = false;           // watched_by_loop_, for the watch's thread
  bool stop_ = false;
  std::thread thread_;  // last: started once everything above is set
};
}  // namespace vozevudu

#endif  // VOZEVUDU_GRAPH_PUBLISHER_WATCH_H
