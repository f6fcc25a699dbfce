#include "vozevudu/graph/send_progress.h"

namespace vozevudu
{
namespace
{
// How often a wait looks, and how many looks in a row must find everything sent: between two writes
// of the transport thread a socket can be empty for a moment.
const ros::WallDuration kCheckInterval(0.005);
const int kChecksInARow = 4;
}  // namespace

SendProgress::SendProgress(const ros::Publisher& publisher) : publication(publisher.getTopic())
{
}

uint32_t SendProgress::waiting(uint32_t published) const
{
  return publication.found() ? published - publication.handedOver() : 0;
}

bool SendProgress::waitUntilSent(uint32_t published, const ros::WallDuration& limit,
                                 const std::function<bool()>& give_up) const
{
  const ros::WallTime deadline = ros::WallTime::now() + limit;
  int checks_passed = 0;
  while (checks_passed < kChecksInARow)
  {
    if (give_up() || ros::WallTime::now() >= deadline)
      return false;
    kCheckInterval.sleep();
    checks_passed = waiting(published) == 0 && subscribersSent() ? checks_passed + 1 : 0;
  }
  return true;
}

bool SendProgress::subscribersSent() const
{
  for (const roscpp_internals::SubscriberConnection& connection : publication.subscriberConnections())
    if (connection.socket >= 0 && !roscpp_internals::socketSent(connection.socket))
      return false;
  return true;
}

}  // namespace vozevudu
