#include "command_link.h"

#include <ros/connection_manager.h>
#include <ros/publication.h>
#include <ros/ros.h>
#include <ros/topic_manager.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vozevudu
{
namespace
{
// The local port of a TCP socket that this process accepted (not a listening one), or 0.
int acceptedTcpPort(int fd)
{
  int type = 0;
  int listening = 0;
  socklen_t length = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
    return 0;
  length = sizeof(listening);
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening)
    return 0;
  sockaddr_storage address = {};
  length = sizeof(address);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return 0;
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return 0;
}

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

int socketOfConnection(const std::string& transport_info)
{
  static const std::string kMarker = " on socket ";
  const std::string::size_type at = transport_info.rfind(kMarker);
  if (transport_info.compare(0, 6, "TCPROS") != 0 || at == std::string::npos)
    return -1;
  const char* digits = transport_info.c_str() + at + kMarker.size();
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(digits, &end, 10);
  if (end == digits || errno != 0 || fd < 0 || fd > 1 << 20 || *end != ']')
    return -1;
  return static_cast<int>(fd);
}

int boundCommandConnections(const std::string& topic)
{
  const ros::PublicationPtr publication = ros::TopicManager::instance()->lookupPublication(topic);
  if (!publication)
    return 0;
  // One entry per subscriber connection: [id, subscriber, direction, transport, topic, connected, info].
  XmlRpc::XmlRpcValue connections;
  connections.setSize(0);
  publication->getInfo(connections);
  const int tcpros_port = static_cast<int>(ros::ConnectionManager::instance()->getTCPPort());
  int bounded = 0;
  for (int i = 0; i < connections.size(); ++i)
  {
    XmlRpc::XmlRpcValue& connection = connections[i];
    if (connection.size() < 7 || connection[6].getType() != XmlRpc::XmlRpcValue::TypeString)
      continue;
    const std::string info = connection[6];
    if (info.compare(0, 6, "TCPROS") != 0)
      continue;  // UDPROS and connections within this process: no TCP socket to bound
    const int fd = socketOfConnection(info);
    // The number comes from roscpp's text: use it only for a socket accepted on our TCPROS port.
    if (fd < 0 || acceptedTcpPort(fd) != tcpros_port)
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
