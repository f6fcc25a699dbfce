// Every touch of roscpp beyond its public API, for the nodes: how far a publication's transport is
// behind, whether what it published has left for each of its subscribers, the socket of a
// subscriber's connection, whether a subscription's link to a publisher is connected, and the node's
// XML-RPC shutdown.
//
// Read against roscpp 1.15.15 (Debian 12) and 1.17.0 (Debian 13), whose headers used here
// (publication.h, topic_manager.h, connection_manager.h, xmlrpc_manager.h) are the same. What is not
// in a header is the text of a connection's transport info, written by TransportTCP and parsed here
// ("TCPROS connection on port P to [host:port on socket N]"), and what 1.15 does with a link to a
// publisher that was killed (publisherLinkUp); an upgrade checks both first.
#ifndef VOZEVUDU_GRAPH_ROSCPP_INTERNALS_H
#define VOZEVUDU_GRAPH_ROSCPP_INTERNALS_H

#include <ros/forwards.h>
#include <xmlrpcpp/XmlRpcValue.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vozevudu
{
namespace roscpp_internals
{
// One subscriber's connection to a publication of this node.
struct SubscriberConnection
{
  std::string transport_info;  // roscpp's description of it
  bool over_tcp;               // false: UDPROS, or a subscriber in this process
  // Its TCP socket, accepted on this node's TCPROS port; -1 when it has none or the one the text
  // names is not such a socket.
  int socket;
};

// A publication of this node, found by its topic; none when the topic is not advertised.
class Publication
{
public:
  explicit Publication(const std::string& topic);

  bool found() const;

  // How many messages roscpp's transport thread has handed to the connections, counted from the
  // start as the node counts what it published (0 when there is no publication).
  uint32_t handedOver() const;

  // The connections of the publication's subscribers, as they are now.
  std::vector<SubscriberConnection> subscriberConnections() const;

private:
  ros::PublicationPtr publication;
};

// The socket number in a TCPROS connection's transport info, or -1 when it names none.
int socketOfConnection(const std::string& transport_info);

// The transport info of each connection in what Publication::getInfo fills in (one entry per
// connection: [id, subscriber, direction, transport, topic, connected, info]); entries of another
// shape are left out.
std::vector<std::string> transportInfos(XmlRpc::XmlRpcValue& connections);

// The local port in a TCPROS connection's transport info, or -1 when it names none.
int localPortOfConnection(const std::string& transport_info);

// The transport info of each of this node's links to publishers of topic, in the node's bus info (what
// the slave API's getBusInfo answers: one entry per connection, [id, peer's XML-RPC address, "i" for
// a link to a publisher or "o" for one to a subscriber, transport, topic, connected, info]); entries
// of another shape are left out.
std::vector<std::string> publisherLinkInfos(XmlRpc::XmlRpcValue& bus_info, const std::string& topic);

// Whether a subscription's link to a publisher, by its transport info, is connected. roscpp keeps the
// link to a publisher that was killed (SIGKILL), which the master goes on listing: it counts it among
// the subscription's publishers and retries to connect, with a pause that doubles up to 20 s, each
// try refused. Its transport info stays that of the last connection made, socket number included,
// after that socket has been closed. So a TCPROS link is connected when the socket it names is an
// established TCP connection of this process from the local port it names. Links over other
// transports (UDPROS, within the process), and texts that name no socket, count as connected.
bool publisherLinkUp(const std::string& transport_info);

// True when a TCP socket holds no data its peer has not acknowledged (or is no socket any more).
bool socketSent(int socket);

// The reason in the parameters of an XML-RPC shutdown call ([caller, reason]); empty when there is none.
std::string shutdownReason(XmlRpc::XmlRpcValue& params);

// The node's XML-RPC shutdown (`rosnode kill`, and the master when a node of the same name replaces
// this one) calls on_shutdown(reason) and answers success, instead of shutting roscpp down. Call it
// once the node has started, after its first NodeHandle: roscpp binds its own shutdown then.
void takeOverShutdown(const std::function<void(const std::string& reason)>& on_shutdown);

}  // namespace roscpp_internals
}  // namespace vozevudu

#endif  // VOZEVUDU_GRAPH_ROSCPP_INTERNALS_H
