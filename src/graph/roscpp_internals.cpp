/*
 * Finds out how roscpp's connections are doing by parsing the text roscpp gives for each transport
 * and asking the kernel about the socket named there. That text is only a hint, since a descriptor
 * may have been closed and reused, so the socket's local port is compared before an answer rests
 * on it. Publication does this for the subscribers of one topic, publisherLinkUp for a link to a
 * publisher. Apart from that, takeOverShutdown puts a callback in place of roscpp's handler for
 * the XML-RPC shutdown call.
 */
#include "vozevudu/graph/roscpp_internals.h"

#include <ros/connection_manager.h>
#include <ros/publication.h>
#include <ros/topic_manager.h>
#include <ros/xmlrpc_manager.h>

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

namespace vozevudu
{
namespace roscpp_internals
{
namespace
{
const std::string kTcpros = "TCPROS";

// The number that follows marker at the start of text, up to the character end_mark; -1 when there is
// none or it is above limit.
long numberAfter(const std::string& text, std::string::size_type at, const std::string& marker, char end_mark,
                 long limit)
{
  // npos has to be ruled out first: compare throws when the position is past the end of the text.
  if (at == std::string::npos || text.compare(at, marker.size(), marker) != 0)
    return -1;
  const char* digits = text.c_str() + at + marker.size();
  // strtol would also accept leading blanks or a sign; asking for a digit keeps negative numbers
  // out, so -1 can only mean no number.
  if (*digits < '0' || *digits > '9')
    return -1;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old error would look
  // like a new one.
  errno = 0;
  const long number = std::strtol(digits, &end, 10);
  if (errno != 0 || number > limit || *end != end_mark)
    return -1;
  return number;
}

// The local port of a TCP socket of this process that is not a listening one (it accepted or made a
// connection), or 0.
int connectionTcpPort(int fd)
{
  int type = 0;
  int listening = 0;
  socklen_t length = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
    return 0;
  length = sizeof(listening);
  // A listening socket has the same local port as the connections it accepted, so the port alone
  // would not tell them apart.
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
  // Other families, such as Unix stream sockets, get this far but have no port.
  return 0;
}

bool isText(XmlRpc::XmlRpcValue& value)
{
  return value.getType() == XmlRpc::XmlRpcValue::TypeString;
}

// The transport info of each entry of a node's connections ([id, peer, direction, transport, topic,
// connected, info], as getBusInfo and Publication::getInfo give them) that keep takes.
template <class Keep>
std::vector<std::string> connectionInfos(XmlRpc::XmlRpcValue& connections, Keep keep)
{
  std::vector<std::string> infos;
  if (connections.getType() != XmlRpc::XmlRpcValue::TypeArray)
    return infos;
  for (int i = 0; i < connections.size(); ++i)
  {
    XmlRpc::XmlRpcValue& connection = connections[i];
    // The size is tested before any indexing, because indexing a non-const XmlRpcValue array past
    // its end makes it grow. keep runs last, so it may use entries 0 to 6 without a check of its
    // own.
    if (connection.getType() == XmlRpc::XmlRpcValue::TypeArray && connection.size() >= 7 && isText(connection[6]) &&
        keep(connection))
      infos.push_back(connection[6]);
  }
  return infos;
}

// The local port of an established TCP connection that this process made or accepted, or 0.
int establishedTcpPort(int fd)
{
  tcp_info info = {};
  socklen_t length = sizeof(info);
  // A link the peer has closed is in another state, such as CLOSE_WAIT, though its descriptor is
  // still open here.
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || info.tcpi_state != TCP_ESTABLISHED)
    return 0;
  return connectionTcpPort(fd);
}
}  // namespace

// The topic is looked up once, here: if it is not advertised yet, found() stays false for the life
// of this object.
Publication::Publication(const std::string& topic)
  : publication(ros::TopicManager::instance()->lookupPublication(topic))
{
}

bool Publication::found() const
{
  return static_cast<bool>(publication);
}

// The count wraps at 32 bits. SendProgress::waiting subtracts it unsigned, so 2 published with
// 4294967295 handed over gives 3 waiting. The 0 for a missing publication is told apart through
// found().
uint32_t Publication::handedOver() const
{
  return publication ? publication->getSequence() : 0;
}

std::vector<SubscriberConnection> Publication::subscriberConnections() const
{
  std::vector<SubscriberConnection> found;
  if (!publication)
    return found;
  XmlRpc::XmlRpcValue connections;
  // Makes the untyped value an empty array for getInfo to append to.
  connections.setSize(0);
  publication->getInfo(connections);
  const int tcpros_port = static_cast<int>(ros::ConnectionManager::instance()->getTCPPort());
  for (const std::string& info : transportInfos(connections))
  {
    int fd = socketOfConnection(info);
    // The number comes from roscpp's text: it is taken only for a socket accepted on our TCPROS port.
    if (fd >= 0 && connectionTcpPort(fd) != tcpros_port)
      fd = -1;
    // A connection without a usable socket stays in the list with -1, which
    // SendProgress::subscribersSent skips.
    found.push_back({info, info.compare(0, kTcpros.size(), kTcpros) == 0, fd});
  }
  return found;
}

// A text ending in " on socket 14]" gives 14. The limit of 1 << 20 keeps the number well within
// int.
int socketOfConnection(const std::string& transport_info)
{
  static const std::string kMarker = " on socket ";
  if (transport_info.compare(0, kTcpros.size(), kTcpros) != 0)
    return -1;
  return static_cast<int>(numberAfter(transport_info, transport_info.rfind(kMarker), kMarker, ']', 1 << 20));
}

int localPortOfConnection(const std::string& transport_info)
{
  static const std::string kStart = "TCPROS connection on port ";
  return static_cast<int>(numberAfter(transport_info, 0, kStart, ' ', 65535));
}

std::vector<std::string> publisherLinkInfos(XmlRpc::XmlRpcValue& bus_info, const std::string& topic)
{
  return connectionInfos(bus_info,
                         [&topic](XmlRpc::XmlRpcValue& connection)
                         {
                           return isText(connection[2]) && static_cast<std::string&>(connection[2]) == "i" &&
                                  isText(connection[4]) && static_cast<std::string&>(connection[4]) == topic;
                         });
}

// A link counts as up when its text gives no socket or port, so only a real check can call it
// down. For port 45000 on socket 14, a closed descriptor 14 gives 0 and one reused by another
// connection gives another port; both mean down.
bool publisherLinkUp(const std::string& transport_info)
{
  const int fd = socketOfConnection(transport_info);
  const int port = localPortOfConnection(transport_info);
  if (fd < 0 || port <= 0)
    return true;
  return establishedTcpPort(fd) == port;
}

std::vector<std::string> transportInfos(XmlRpc::XmlRpcValue& connections)
{
  return connectionInfos(connections, [](XmlRpc::XmlRpcValue&) { return true; });
}

// SIOCOUTQ counts the bytes the peer has not acknowledged yet. A failed ioctl counts as sent, so a
// socket that has gone does not hold up waitUntilSent.
bool socketSent(int socket)
{
  int unsent = 0;
  return ioctl(socket, SIOCOUTQ, &unsent) != 0 || unsent == 0;
}

std::string shutdownReason(XmlRpc::XmlRpcValue& params)
{
  if (params.getType() == XmlRpc::XmlRpcValue::TypeArray && params.size() > 1 &&
      params[1].getType() == XmlRpc::XmlRpcValue::TypeString)
    return params[1];
  return "";
}

void takeOverShutdown(const std::function<void(const std::string& reason)>& on_shutdown)
{
  const ros::XMLRPCManagerPtr& xmlrpc = ros::XMLRPCManager::instance();
  // The name must be freed first: bind refuses one that is already bound.
  xmlrpc->unbind("shutdown");
  // The lambda keeps its own copy of on_shutdown, as it is called long after this function
  // returns, on roscpp's XML-RPC thread.
  xmlrpc->bind("shutdown",
               [on_shutdown](XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result)
               {
                 on_shutdown(shutdownReason(params));
                 result = ros::xmlrpc::responseInt(1, "", 0);
               });
}

}  // namespace roscpp_internals
}  // namespace vozevudu
