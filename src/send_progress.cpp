#include "send_progress.h"

#include <ros/topic_manager.h>

#include <dirent.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdlib>

namespace vozevudu
{
namespace
{
// How often a wait looks, and how many looks in a row must find everything sent: between two writes
// of the transport thread a socket can be empty for a moment.
const ros::WallDuration kCheckInterval(0.005);
const int kChecksInARow = 4;
}  // namespace

SendProgress::SendProgress(const ros::Publisher& publisher)
  : publication(ros::TopicManager::instance()->lookupPublication(publisher.getTopic()))
{
}

uint32_t SendProgress::waiting(uint32_t published) const
{
  return publication ? published - publication->getSequence() : 0;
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
    checks_passed = waiting(published) == 0 && socketsSent() ? checks_passed + 1 : 0;
  }
  return true;
}

bool socketsSent()
{
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr)
    return true;
  bool sent = true;
  while (const dirent* entry = readdir(fds))
  {
    const int fd = atoi(entry->d_name);
    int type = 0;
    socklen_t length = sizeof(type);
    int unsent = 0;
    if (entry->d_name[0] != '.' && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM &&
        ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0)
      sent = false;
  }
  closedir(fds);
  return sent;
}

}  // namespace vozevudu
