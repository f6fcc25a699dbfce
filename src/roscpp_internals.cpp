/*
 * Asks roscpp's internal managers how far a topic's messages have got and over which sockets they
 * travel, and replaces roscpp's handling of the shutdown call. For the sockets, the publication's
 * connection list is reduced to its transport texts, a descriptor is parsed from each text, and
 * the kernel is asked whether that descriptor fits. A topic with no publication in this process
 * yields zero and empty results instead of an error.
 */
#include "roscpp_internals.h"

#include <ros/connection_manager.h>
#include <ros/publication.h>
#include <ros/topic_manager.h>
#include <ros/xmlrpc_manager.h>

#include <linux/sockios.h>
#include <netinet/in.h>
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

// The local port of a TCP socket that this process accepted (not a listening one), or 0.
int acceptedTcpPort(int fd)
{
  int type = 0;
  int listening = 0;
  socklen_t length = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
    return 0;
  // getsockopt wrote the size it used into length, so it is set anew before each call.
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
}  // namespace

Publication::Publication(const std::string& topic)
  : publication(ros::TopicManager::instance()->lookupPublication(topic))
{
}

bool Publication::found() const
{
  return static_cast<bool>(publication);
}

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
  // Makes the value an empty array: a value without a type would make size() throw when there are
  // no connections.
  connections.setSize(0);
  publication->getInfo(connections);
  const int tcpros_port = static_cast<int>(ros::ConnectionManager::instance()->getTCPPort());
  for (const std::string& info : transportInfos(connections))
  {
    // A connection whose descriptor is refused stays in the list with fd -1.
    int fd = socketOfConnection(info);
    // The number comes from roscpp's text: it is taken only for a socket accepted on our TCPROS port.
    if (fd >= 0 && acceptedTcpPort(fd) != tcpros_port)
      fd = -1;
    found.push_back({info, info.compare(0, kTcpros.size(), kTcpros) == 0, fd});
  }
  return found;
}

int socketOfConnection(const std::string& transport_info)
{
  static const std::string kMarker = " on socket ";
  // Searched from the end, as the descriptor comes last: "TCPROS ... on socket 12]" gives 12,
  // while "on socket 12" without the bracket gives -1.
  const std::string::size_type at = transport_info.rfind(kMarker);
  if (transport_info.compare(0, kTcpros.size(), kTcpros) != 0 || at == std::string::npos)
    return -1;
  const char* digits = transport_info.c_str() + at + kMarker.size();
  char* end = nullptr;
  errno = 0;
  const long fd = std::strtol(digits, &end, 10);
  if (end == digits || errno != 0 || fd < 0 || fd > 1 << 20 || *end != ']')
    return -1;
  return static_cast<int>(fd);
}

std::vector<std::string> transportInfos(XmlRpc::XmlRpcValue& connections)
{
  std::vector<std::string> infos;
  if (connections.getType() != XmlRpc::XmlRpcValue::TypeArray)
    return infos;
  for (int i = 0; i < connections.size(); ++i)
  {
    XmlRpc::XmlRpcValue& connection = connections[i];
    // The text is the seventh element, so shorter or differently typed entries are skipped.
    if (connection.getType() == XmlRpc::XmlRpcValue::TypeArray && connection.size() >= 7 &&
        connection[6].getType() == XmlRpc::XmlRpcValue::TypeString)
      infos.push_back(connection[6]);
  }
  return infos;
}

bool socketSent(int socket)
{
  int unsent = 0;
  // A failing ioctl counts as sent, so a descriptor closed meanwhile cannot hold up a caller that
  // waits.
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
  // bind refuses a name that is already bound, so roscpp's own handler has to go first. From then
  // on a shutdown call does only what on_shutdown does.
  xmlrpc->unbind("shutdown");
  xmlrpc->bind("shutdown",
               [on_shutdown](XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result)
               {
                 on_shutdown(shutdownReason(params));
                 // Status 1 tells the caller that the call succeeded.
                 result = ros::xmlrpc::responseInt(1, "", 0);
               });
}

}  // namespace roscpp_internals
}  // namespace vozevudu
