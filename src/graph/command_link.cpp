#include "vozevudu/graph/command_link.h"

#include "vozevudu/graph/roscpp_internals.h"

#include <ros/ros.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vozevudu
{
namespace
{
// Whether the peer of a connected socket is on this machine: a loopback address, or the socket's own.
// Such a connection needs no bound, since nothing slow lies between the two ends, and over loopback
// the bound made a slow subscriber's commands arrive later.
bool peerIsLocal(int fd)
{
  sockaddr_storage local = {}, peer = {};
  socklen_t local_length = sizeof(local), peer_length = sizeof(peer);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 || local.ss_family != peer.ss_family)
    return false;
  if (peer.ss_family == AF_INET)
  {
    const in_addr_t mine = reinterpret_cast<const sockaddr_in*>(&local)->sin_addr.s_addr;
    const in_addr_t theirs = reinterpret_cast<const sockaddr_in*>(&peer)->sin_addr.s_addr;
    return theirs == mine || (ntohl(theirs) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6)
  {
    const in6_addr& mine = reinterpret_cast<const sockaddr_in6*>(&local)->sin6_addr;
    const in6_addr& theirs = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    return std::memcmp(&mine, &theirs, sizeof(mine)) == 0 || IN6_IS_ADDR_LOOPBACK(&theirs);
  }
  return false;
}
}  // namespace

int boundCommandConnections(const std::string& topic)
{
  int bounded = 0;
  for (const roscpp_internals::SubscriberConnection& connection :
       roscpp_internals::Publication(topic).subscriberConnections())
  {
    if (!connection.over_tcp)
      continue;  // no TCP socket to bound
    const std::string& info = connection.transport_info;
    const int fd = connection.socket;
    if (fd < 0)
    {
      ROS_WARN_ONCE(
          "cannot find the socket of command connection '%s'; commands to a subscriber across a slow "
          "link may arrive late",
          info.c_str());
      continue;
    }
    if (peerIsLocal(fd))
      continue;
    int size = kCommandSendBuffer;
    int no_delay = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0 ||
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof(no_delay)) != 0)
    {
      ROS_WARN_ONCE("cannot bound command connection '%s': %s", info.c_str(), std::strerror(errno));
      continue;
    }
    ++bounded;
  }
  return bounded;
}

void onCommandSubscriber(const ros::SingleSubscriberPublisher& subscriber)
{
  const int bounded = boundCommandConnections(subscriber.getTopic());
  ROS_DEBUG("subscriber %s of %s: send buffer bounded on %d connection(s)", subscriber.getSubscriberName().c_str(),
            subscriber.getTopic().c_str(), bounded);
}
}  // namespace vozevudu
