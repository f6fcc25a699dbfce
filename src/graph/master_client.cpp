// xmlrpcpp's client, which roscpp's own calls use, waits for an answer as long as it takes; this one
// gives up at its deadline. Like roscpp's, it tries the addresses of the host in turn: a master at
// localhost listens on 127.0.0.1 alone, while Debian's /etc/hosts names ::1 first.
#include "vozevudu/graph/master_client.h"

#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vozevudu
{
namespace
{
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// No answer of a master or of a node comes near this; a larger one is refused.
const size_t kMaxResponseBytes = 4 << 20;

// Owns one descriptor and closes it on every way out of a scope, so the early returns and
// continues in callAt leak nothing. A negative descriptor is held but not closed.
class Socket
{
public:
  explicit Socket(int fd) : fd(fd)
  {
  }
  ~Socket()
  {
    if (fd >= 0)
      close(fd);
  }
  // A copy would close the same descriptor twice, the second time perhaps after another thread had
  // been given that number.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  const int fd;
};

enum class Wait
{
  ready,
  timed_out,
  stopped,
  failed
};

// Until fd is ready for events, the deadline passes, or wake_fd is readable.
Wait waitReady(int fd, short events, Clock::time_point deadline, int wake_fd)
{
  // Each round works out the time left afresh, so signals that interrupt poll cannot stretch the
  // wait past the deadline. A poll that runs out returns 0 and the next round reports timed_out.
  for (;;)
  {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0)
      return Wait::timed_out;
    // Without a wake_fd only the first entry is polled, and the second keeps its zero revents, so
    // the test below still reads ready. When both are readable, stopped wins. The wake_fd is not
    // drained here, so later waits on it stop at once too.
    pollfd waits[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int ready = poll(waits, wake_fd >= 0 ? 2 : 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR)
      return Wait::failed;
    if (ready > 0)
      return waits[1].revents != 0 ? Wait::stopped : Wait::ready;  // an error on fd shows in the next call
  }
}

CallResult notReady(Wait wait)
{
  return wait == Wait::stopped     ? CallResult::stopped
         : wait == Wait::timed_out ? CallResult::timed_out
                                   : CallResult::bad_answer;
}

std::string requestText(const std::string& method, const XmlRpc::XmlRpcValue& params, const std::string& host, int port)
{
  std::string body = "<?xml version=\"1.0\"?>\r\n<methodCall><methodName>" + method + "</methodName>\r\n<params>";
  for (int i = 0; i < params.size(); ++i)
    body += "<param>" + params[i].toXml() + "</param>";
  body += "</params></methodCall>\r\n";
  // The length counts the body's bytes, so the body has to be complete before the header is built.
  // Connection: close lets exchange take the close as the end of an answer that gives no length.
  return "POST / HTTP/1.1\r\nHost: " + host + ":" + std::to_string(port) +
         "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The body's length from an HTTP header block, or std::string::npos when it gives none.
size_t contentLength(std::string header)
{
  std::transform(header.begin(), header.end(), header.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The header is lowercased because field names ignore case. The leading newline ties the match
  // to the start of a line, so a field whose name merely ends in content-length is not taken for
  // it.
  const std::string field = "\ncontent-length:";
  const size_t at = header.find(field);
  if (at == std::string::npos)
    return std::string::npos;
  return std::strtoul(header.c_str() + at + field.size(), nullptr, 10);
}

// The value of an XML-RPC answer's body.
CallResult answerValue(const std::string& body, XmlRpc::XmlRpcValue& result)
{
  if (body.find("<fault>") != std::string::npos)
    return CallResult::fault;
  const size_t param = body.find("<param>");
  if (param == std::string::npos)
    return CallResult::bad_answer;
  // The parser starts at this offset, just past the tag, where the value element is expected. Only
  // the first param is read.
  int offset = static_cast<int>(param + std::strlen("<param>"));
  XmlRpc::XmlRpcValue value(body, &offset);
  if (!value.valid())
    return CallResult::bad_answer;
  result = value;
  return CallResult::answered;
}

// Sends the request on a connected socket and reads the answer to its end: Content-Length's bytes,
// or up to the close when it gives none.
CallResult exchange(int fd, const std::string& request, XmlRpc::XmlRpcValue& result, Clock::time_point deadline,
                    int wake_fd)
{
  for (size_t sent = 0; sent < request.size();)
  {
    const Wait wait = waitReady(fd, POLLOUT, deadline, wake_fd);
    if (wait != Wait::ready)
      return notReady(wait);
    // The socket is non-blocking, so send may take only part of the request and the loop goes on
    // from there. MSG_NOSIGNAL turns a connection closed by the peer into an error here instead of
    // a SIGPIPE, which by default ends the process.
    const ssize_t count = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno != EAGAIN && errno != EINTR)
      return CallResult::bad_answer;
    sent += count > 0 ? static_cast<size_t>(count) : 0;
  }

  std::string response;
  size_t body_start = std::string::npos;
  size_t body_size = std::string::npos;
  // Until the header is complete both values are npos and reading goes on. With the body starting
  // at 124 and a length of 300, it stops once 424 bytes are in; with no length, only a close ends
  // it.
  while (body_start == std::string::npos || body_size == std::string::npos || response.size() < body_start + body_size)
  {
    // Testing the announced size as well refuses an oversized answer as soon as its header is in,
    // before its body is collected.
    if (response.size() > kMaxResponseBytes || (body_size != std::string::npos && body_size > kMaxResponseBytes))
      return CallResult::bad_answer;
    const Wait wait = waitReady(fd, POLLIN, deadline, wake_fd);
    if (wait != Wait::ready)
      return notReady(wait);
    char buffer[4096];
    const ssize_t count = recv(fd, buffer, sizeof(buffer), 0);
    if (count < 0 && (errno == EAGAIN || errno == EINTR))
      continue;
    if (count < 0)
      return CallResult::bad_answer;
    if (count == 0)
      break;  // closed by the server
    response.append(buffer, static_cast<size_t>(count));
    if (body_start == std::string::npos)
    {
      // Searched in all that has arrived, since the blank line may be split between two reads.
      const size_t end = response.find("\r\n\r\n");
      if (end != std::string::npos)
      {
        body_start = end + 4;
        body_size = contentLength(response.substr(0, end));
      }
    }
  }
  if (response.compare(0, 5, "HTTP/") != 0 || body_start == std::string::npos ||
      (body_size != std::string::npos && response.size() < body_start + body_size))
    return CallResult::bad_answer;  // not HTTP, or closed before the end it announced
  return answerValue(response.substr(body_start, body_size), result);
}
}  // namespace

std::vector<SocketAddress> resolve(const std::string& host, int port)
{
  addrinfo hints = {};
  // Both IPv4 and IPv6 addresses are wanted, in the resolver's order, which callAt follows. Naming
  // the socket type keeps an address from being listed once per type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<SocketAddress> addresses;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0)
    return addresses;
  for (const addrinfo* a = found; a; a = a->ai_next)
  {
    SocketAddress address = {};
    if (a->ai_addrlen > sizeof(address.address))
      continue;
    std::memcpy(&address.address, a->ai_addr, a->ai_addrlen);
    address.size = a->ai_addrlen;
    addresses.push_back(address);
  }
  freeaddrinfo(found);
  return addresses;
}

// Moves on to the next address only while no connection has been made. Once one is up, the outcome
// of exchange is final, so a method is never sent to two addresses. An empty list gives refused.
CallResult callAt(const std::vector<SocketAddress>& addresses, const std::string& host_name, int port,
                  const std::string& method, const XmlRpc::XmlRpcValue& params, XmlRpc::XmlRpcValue& result,
                  Clock::time_point deadline, int wake_fd)
{
  for (const SocketAddress& address : addresses)
  {
    // Non-blocking, so that connect returns at once and the waiting is done in waitReady, under
    // the deadline and wake_fd.
    Socket sock(socket(address.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (sock.fd < 0)
      continue;  // a family this machine lacks
    if (connect(sock.fd, reinterpret_cast<const sockaddr*>(&address.address), address.size) < 0 && errno != EINPROGRESS)
      continue;
    const Wait wait = waitReady(sock.fd, POLLOUT, deadline, wake_fd);
    if (wait != Wait::ready)
      return notReady(wait);
    // A failed connect also makes the socket writable, so only SO_ERROR tells whether the
    // connection is up.
    int error = 0;
    socklen_t error_size = sizeof(error);
    if (getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &error_size) != 0 || error != 0)
      continue;  // refused or unreachable: the next address
    return exchange(sock.fd, requestText(method, params, host_name, port), result, deadline, wake_fd);
  }
  return CallResult::refused;
}

CallResult callWithin(const std::string& uri, const std::string& method, const XmlRpc::XmlRpcValue& params,
                      XmlRpc::XmlRpcValue& result, milliseconds limit, int wake_fd)
{
  // Fixed once, so connecting, sending and reading share one limit instead of each having its own.
  const Clock::time_point deadline = Clock::now() + limit;
  std::string host;
  int port = 0;
  if (!splitHttpUri(uri, host, port))
    return CallResult::refused;
  return callAt(resolve(host, port), host, port, method, params, result, deadline, wake_fd);
}

bool callApiWithin(const std::string& uri, const std::string& method, const XmlRpc::XmlRpcValue& params,
                   XmlRpc::XmlRpcValue& value, milliseconds limit, int wake_fd)
{
  // A ROS API answer is an array of status code, message and value, with 1 for success. The
  // caller's value is written only on success. Callers that must tell a failure code from no
  // answer use callWithin instead.
  XmlRpc::XmlRpcValue answer;
  if (callWithin(uri, method, params, answer, limit, wake_fd) != CallResult::answered ||
      answer.getType() != XmlRpc::XmlRpcValue::TypeArray || answer.size() != 3 ||
      answer[0].getType() != XmlRpc::XmlRpcValue::TypeInt || static_cast<int>(answer[0]) != 1)
    return false;
  value = answer[2];
  return true;
}

bool splitHttpUri(const std::string& uri, std::string& host, int& port)
{
  const std::string scheme = "http://";
  if (uri.compare(0, scheme.size(), scheme) != 0)
    return false;
  const size_t host_start = scheme.size();
  size_t host_end, colon;
  if (uri.size() > host_start && uri[host_start] == '[')  // [IPv6 address]:port
  {
    host_end = uri.find(']', host_start);
    if (host_end == std::string::npos)
      return false;
    colon = host_end + 1;
    // The brackets are left out, since the resolver takes the bare address: [::1] gives ::1.
    host = uri.substr(host_start + 1, host_end - host_start - 1);
  }
  else
  {
    colon = uri.find_first_of(":/", host_start);
    host_end = colon;
    host = uri.substr(host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start);
  }
  // The port is required: a slash or the end of the text where the colon belongs is refused.
  if (host.empty() || colon >= uri.size() || uri[colon] != ':')
    return false;
  const size_t digits_end = uri.find('/', colon + 1);
  const std::string digits =
      uri.substr(colon + 1, digits_end == std::string::npos ? std::string::npos : digits_end - colon - 1);
  // Five digits at most keep atoi within int; 99999 passes here and is refused by the range test
  // below.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
    return false;
  port = std::atoi(digits.c_str());
  return port > 0 && port <= 65535;
}
}  // namespace vozevudu
