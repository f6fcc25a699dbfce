// The parsers of what roscpp tells about a node's connections and calls, and the check of a link's
// socket against sockets of the test's own; no master.
#include <gtest/gtest.h>

#include "vozevudu/graph/roscpp_internals.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{
using vozevudu::roscpp_internals::localPortOfConnection;
using vozevudu::roscpp_internals::publisherLinkInfos;
using vozevudu::roscpp_internals::publisherLinkUp;
using vozevudu::roscpp_internals::shutdownReason;
using vozevudu::roscpp_internals::socketOfConnection;
using vozevudu::roscpp_internals::transportInfos;

// Each refused text breaks the form in one place: another transport, no marker, no digits, a sign,
// no closing bracket, a stray letter, or a number too large. All of these give -1, while 0 is
// accepted because it is a valid descriptor. The 20-digit number would overflow an int, so it has
// to be refused rather than wrapped into some other descriptor.
TEST(RoscppInternals, SocketOfConnectionTakesOnlyAWellFormedTcprosText)
{
  const struct
  {
    std::string info;
    int socket;
  } cases[] = {
      {"TCPROS connection on port 41234 to [127.0.0.1:50000 on socket 12]", 12},
      {"TCPROS connection on port 41234 to [robot.local:50000 on socket 0]", 0},
      // A host name holding the marker: the last one counts.
      {"TCPROS connection on port 1 to [a on socket 3.example:2 on socket 7]", 7},
      {"UDPROS connection on port 41234 to [127.0.0.1:50000 on socket 12]", -1},
      {"INTRAPROCESS", -1},
      {"", -1},
      {"TCPROS connection on port 41234 to [127.0.0.1:50000]", -1},
      {"TCPROS connection on port 41234 to [127.0.0.1:50000 on socket ]", -1},
      {"TCPROS connection on port 41234 to [127.0.0.1:50000 on socket -3]", -1},
      {"TCPROS connection on port 41234 to [127.0.0.1:50000 on socket 12", -1},
      {"TCPROS connection on port 41234 to [127.0.0.1:50000 on socket 12x]", -1},
      {"TCPROS connection on port 41234 to [127.0.0.1:50000 on socket 99999999999999999999]", -1},
      {"TCPROS connection on port 41234 to [127.0.0.1:50000 on socket 2000000]", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(socketOfConnection(c.info), c.socket) << c.info;
}

// The accepted ports run up to 65535, the largest a 16-bit TCP port can hold, so 65536 gives -1.
// The text after the number counts too: "53950to" lacks the space before "to" and is refused
// although its digits are good.
TEST(RoscppInternals, LocalPortOfConnectionTakesOnlyAWellFormedTcprosText)
{
  const struct
  {
    std::string info;
    int port;
  } cases[] = {
      {"TCPROS connection on port 53950 to [127.0.0.1:41081 on socket 16]", 53950},
      {"TCPROS connection on port 1 to [a:2 on socket 5]", 1},
      {"TCPROS connection on port 65535 to [a:2 on socket 5]", 65535},
      {"TCPROS connection on port 65536 to [a:2 on socket 5]", -1},
      {"TCPROS connection on port -1 to [a:2 on socket 5]", -1},
      {"TCPROS connection on port  to [a:2 on socket 5]", -1},
      {"TCPROS connection on port 53950to [a:2 on socket 5]", -1},
      {"UDPROS connection on port 53950 to [a:2 on socket 5]", -1},
      {"INTRAPROCESS", -1},
      {"", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(localPortOfConnection(c.info), c.port) << c.info;
}

// Builds one seven-element entry in the shape the parsers read. The tests vary the direction at
// index 2, the topic at index 4 and the info at index 6. The info is an XmlRpcValue rather than a
// string so that a test can pass a number there.
XmlRpc::XmlRpcValue connection(const XmlRpc::XmlRpcValue& info, const std::string& direction = "o",
                               const std::string& topic = "/r1/set_motors")
{
  XmlRpc::XmlRpcValue entry;
  // Assigning by index turns the empty value into an array and grows it as needed.
  entry[0] = 1;
  entry[1] = "/r1_motor_guard";
  entry[2] = direction;
  entry[3] = "TCPROS";
  entry[4] = topic;
  entry[5] = true;
  entry[6] = info;
  return entry;
}

TEST(RoscppInternals, TransportInfosKeepsEachWellShapedConnection)
{
  XmlRpc::XmlRpcValue connections;
  // A default-constructed value has no type yet; setSize(0) makes it a real, empty array, so this
  // case differs from the value below that is not a list.
  connections.setSize(0);
  EXPECT_TRUE(transportInfos(connections).empty());

  connections[0] = connection("TCPROS connection on port 1 to [a:2 on socket 5]");
  connections[1] = connection(42);  // no text
  // Two elements only, so there is no index 6 to read; the entry must be skipped without spoiling
  // the ones after it.
  XmlRpc::XmlRpcValue short_entry;
  short_entry[0] = 2;
  short_entry[1] = "/other";
  connections[2] = short_entry;
  connections[3] = "not a connection";
  connections[4] = connection("INTRAPROCESS");
  // The good entries sit at indexes 0 and 4, with the malformed ones between them, so a parser
  // that stopped at the first bad entry would lose "INTRAPROCESS".
  EXPECT_EQ(transportInfos(connections),
            (std::vector<std::string>{"TCPROS connection on port 1 to [a:2 on socket 5]", "INTRAPROCESS"}));

  XmlRpc::XmlRpcValue not_a_list("text");
  EXPECT_TRUE(transportInfos(not_a_list).empty());
}

TEST(RoscppInternals, PublisherLinkInfosKeepsTheLinksToPublishersOfTheTopic)
{
  XmlRpc::XmlRpcValue bus;
  bus.setSize(0);
  EXPECT_TRUE(publisherLinkInfos(bus, "/clock").empty());

  bus[0] = connection("TCPROS connection on port 1 to [a:2 on socket 5]", "i", "/clock");
  bus[1] = connection("TCPROS connection on port 3 to [b:4 on socket 6]", "o", "/clock");  // to a subscriber
  bus[2] = connection("TCPROS connection on port 5 to [c:6 on socket 7]", "i", "/r1/teleop_input");
  bus[3] = connection(42, "i", "/clock");  // no text
  // The direction fits, but the entry ends before the topic and the info, so a matching "i" alone
  // must not be enough.
  XmlRpc::XmlRpcValue short_entry;
  short_entry[0] = 2;
  short_entry[1] = "/other";
  short_entry[2] = "i";
  bus[4] = short_entry;
  bus[5] = "not a connection";
  bus[6] = connection("INTRAPROCESS", "i", "/clock");
  // Only entries 0 and 6 have direction "i", the topic "/clock" and a text, and they come back in
  // list order.
  EXPECT_EQ(publisherLinkInfos(bus, "/clock"),
            (std::vector<std::string>{"TCPROS connection on port 1 to [a:2 on socket 5]", "INTRAPROCESS"}));

  XmlRpc::XmlRpcValue not_a_list("text");
  EXPECT_TRUE(publisherLinkInfos(not_a_list, "/clock").empty());
}

// A TCP connection on the loopback made by the test: the client's end, the server's, their ports.
struct Loopback
{
  // -1 means not open; the destructor closes only descriptors of 0 and above.
  int listener = -1;
  int client = -1;
  int server = -1;
  int client_port = 0;
  int server_port = 0;

  // A failed step returns early and leaves the remaining fields at -1 or 0, since gtest's fatal
  // assertions cannot be used in a constructor. The test using the object must check the fields
  // itself.
  Loopback()
  {
    // The port stays 0, so the kernel picks a free one; getsockname then writes it back into
    // address, which connect uses as its target.
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    server_port = ntohs(address.sin_port);
    client = socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&address), length) != 0)
      return;
    // One thread can do both ends, because the kernel completes the handshake through the listen
    // backlog before accept is called.
    server = accept(listener, nullptr, nullptr);
    sockaddr_in local = {};
    length = sizeof(local);
    if (getsockname(client, reinterpret_cast<sockaddr*>(&local), &length) == 0)
      client_port = ntohs(local.sin_port);
  }

  ~Loopback()
  {
    for (const int fd : {listener, client, server})
      if (fd >= 0)
        close(fd);
  }

  // The text roscpp gives a subscription's link over such a connection.
  static std::string info(int local_port, int fd)
  {
    // The remote port is a fixed 41081, not that of the real peer; only the local port and the
    // descriptor describe the actual socket.
    return "TCPROS connection on port " + std::to_string(local_port) + " to [127.0.0.1:41081 on socket " +
           std::to_string(fd) + "]";
  }
};

TEST(RoscppInternals, PublisherLinkIsUpOnlyOverTheEstablishedConnectionItNames)
{
  Loopback link;
  // client_port is set last, so a positive value shows that the steps up to connect succeeded. A
  // failed accept does not stop the constructor, hence the separate check of server.
  ASSERT_GT(link.client_port, 0);
  ASSERT_GE(link.server, 0);
  EXPECT_TRUE(publisherLinkUp(Loopback::info(link.client_port, link.client)));
  EXPECT_TRUE(publisherLinkUp(Loopback::info(link.server_port, link.server))) << "the accepted end, as well";
  EXPECT_FALSE(publisherLinkUp(Loopback::info(link.client_port + 1, link.client))) << "another connection's port";
  // The listener shares its local port with the accepted end, so only the socket's state can tell
  // them apart.
  EXPECT_FALSE(publisherLinkUp(Loopback::info(link.server_port, link.listener))) << "a listening socket";
  int pipe_ends[2];
  ASSERT_EQ(0, pipe(pipe_ends));
  EXPECT_FALSE(publisherLinkUp(Loopback::info(link.client_port, pipe_ends[0]))) << "no socket";
  close(pipe_ends[0]);
  close(pipe_ends[1]);

  // Links that cannot be checked count as up, as roscpp counts them.
  for (const std::string info : {"UDPROS connection on port 1 to [a:2 on socket 5]", "INTRAPROCESS", "",
                                 "TCPROS connection on port 53950 to [127.0.0.1:41081]"})
    EXPECT_TRUE(publisherLinkUp(info)) << info;

  // The publisher killed: its end closes, and once that has arrived the link's end is no longer
  // established; then roscpp closes it, its number left in the text.
  close(link.server);
  // Keeps the destructor from closing this number a second time, when it might already belong to
  // another descriptor.
  link.server = -1;
  // The peer's close makes the socket readable (end of file), so POLLIN signals its arrival;
  // without the wait the next check could run too early.
  pollfd end_seen = {link.client, POLLIN, 0};
  ASSERT_EQ(1, poll(&end_seen, 1, 5000)) << "the peer's close did not arrive";
  EXPECT_FALSE(publisherLinkUp(Loopback::info(link.client_port, link.client)));
  // Kept because the text must still name the old number after the field is reset.
  const int closed = link.client;
  close(link.client);
  link.client = -1;
  EXPECT_FALSE(publisherLinkUp(Loopback::info(link.client_port, closed)));
}

TEST(RoscppInternals, ShutdownReasonIsTheSecondParameterWhenItIsText)
{
  XmlRpc::XmlRpcValue params;
  params[0] = "/rosnode";
  params[1] = "user request";
  EXPECT_EQ(shutdownReason(params), "user request");

  XmlRpc::XmlRpcValue caller_only;
  caller_only[0] = "/master";
  EXPECT_EQ(shutdownReason(caller_only), "");

  XmlRpc::XmlRpcValue number_reason;
  number_reason[0] = "/master";
  number_reason[1] = 3;
  EXPECT_EQ(shutdownReason(number_reason), "");

  // Never assigned, so it is not even an array; the answer is still an empty string.
  XmlRpc::XmlRpcValue none;
  EXPECT_EQ(shutdownReason(none), "");
}
}  // namespace
