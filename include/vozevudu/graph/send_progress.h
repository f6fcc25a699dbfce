// Whether what a node published has left roscpp and the process.
//
// roscpp queues each publish until its transport thread hands it to the publication's connections;
// the publication's sequence counts the messages handed over. A connection writes what its socket
// takes at once and keeps the rest in a queue of its own (dropping the oldest when that is full),
// which shutting down throws away. Nothing here drains a queue itself: a drain takes the
// publication's lock, then a socket's, and the transport thread takes them the other way round when
// a subscriber goes away, so the two would deadlock. They only look.
#ifndef VOZEVUDU_GRAPH_SEND_PROGRESS_H
#define VOZEVUDU_GRAPH_SEND_PROGRESS_H

#include "vozevudu/graph/roscpp_internals.h"

#include <ros/publisher.h>
#include <ros/time.h>

#include <cstdint>
#include <functional>

namespace vozevudu
{
class SendProgress
{
public:
  explicit SendProgress(const ros::Publisher& publisher);

  // Of `published` messages (counted from the start, as the sequence counts), how many the transport
  // thread has not handed to the connections yet.
  uint32_t waiting(uint32_t published) const;

  // Waits until all `published` messages are handed over and the socket of no subscriber's connection
  // holds data its peer has not taken, for `limit` at most and while give_up() is false. True when
  // they went out.
  bool waitUntilSent(uint32_t published, const ros::WallDuration& limit, const std::function<bool()>& give_up) const;

private:
  roscpp_internals::Publication publication;

  // True when the socket of no subscriber's connection holds data its peer has not acknowledged.
  bool subscribersSent() const;
};

}  // namespace vozevudu

#endif  // VOZEVUDU_GRAPH_SEND_PROGRESS_H
