// A small XML-RPC client over HTTP for the master check: one call a connection, with a deadline for
// the whole call (name lookup aside) that a file descriptor can cut short at once. It uses nothing of
// roscpp, so a thread may be left inside it while roscpp shuts down.
#ifndef VOZEVUDU_GRAPH_MASTER_CLIENT_H
#define VOZEVUDU_GRAPH_MASTER_CLIENT_H

#include <xmlrpcpp/XmlRpcValue.h>

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

namespace vozevudu
{
// The host and port of an XML-RPC address such as http://host:11311/; false when it has none.
bool splitHttpUri(const std::string& uri, std::string& host, int& port);

// One address a host name resolves to.
struct SocketAddress
{
  sockaddr_storage address;
  socklen_t size;
};

// The addresses host resolves to for TCP, in the resolver's order (Debian's /etc/hosts gives ::1
// before 127.0.0.1 for localhost); none when it does not resolve. A lookup has no deadline of its
// own.
std::vector<SocketAddress> resolve(const std::string& host, int port);

enum class CallResult
{
  answered,    // the answer's value is in result
  refused,     // no address took the connection
  timed_out,   // the deadline passed first
  stopped,     // the wake descriptor became readable first
  bad_answer,  // not an XML-RPC answer: malformed, cut short, or larger than any real one
  fault        // an XML-RPC fault
};

// One XML-RPC call of method with params, the request naming host_name:port. The addresses are tried
// in turn, each as soon as the one before fails to connect, all within the one deadline; the first
// that takes the connection answers. wake_fd (-1 for none) ends the wait as soon as it is readable.
CallResult callAt(const std::vector<SocketAddress>& addresses, const std::string& host_name, int port,
                  const std::string& method, const XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result,
                  std::chrono::steady_clock::time_point deadline, int wake_fd);

// callAt for an http://host:port/ address, every address of its host in turn, within limit from now.
// refused for an address of another form or a host that does not resolve.
CallResult callWithin(const std::string& uri, const std::string& method, const XmlRpc::XmlRpcValue& params,
                      XmlRpc::XmlRpcValue& result, std::chrono::milliseconds limit, int wake_fd);

// callWithin of a method of the ROS API, whose answers are [code, status message, value]: true, with
// the value, when it answered with code 1 (success).
bool callApiWithin(const std::string& uri, const std::string& method, const XmlRpc::XmlRpcValue& params,
                   XmlRpc::XmlRpcValue& value, std::chrono::milliseconds limit, int wake_fd);
}  // namespace vozevudu

#endif  // VOZEVUDU_GRAPH_MASTER_CLIENT_H
