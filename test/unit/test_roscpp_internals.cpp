// The parsers of what roscpp tells about a node's connections and calls; no master.
#include <gtest/gtest.h>

#include "roscpp_internals.h"

#include <string>
#include <vector>

namespace
{
using vozevudu::roscpp_internals::shutdownReason;
using vozevudu::roscpp_internals::socketOfConnection;
using vozevudu::roscpp_internals::transportInfos;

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

XmlRpc::XmlRpcValue connection(const XmlRpc::XmlRpcValue& info)
{
  XmlRpc::XmlRpcValue entry;
  entry[0] = 1;
  entry[1] = "/r1_motor_guard";
  entry[2] = "o";
  entry[3] = "TCPROS";
  entry[4] = "/r1/set_motors";
  entry[5] = true;
  entry[6] = info;
  return entry;
}

TEST(RoscppInternals, TransportInfosKeepsEachWellShapedConnection)
{
  XmlRpc::XmlRpcValue connections;
  connections.setSize(0);
  EXPECT_TRUE(transportInfos(connections).empty());

  connections[0] = connection("TCPROS connection on port 1 to [a:2 on socket 5]");
  connections[1] = connection(42);  // no text
  XmlRpc::XmlRpcValue short_entry;
  short_entry[0] = 2;
  short_entry[1] = "/other";
  connections[2] = short_entry;
  connections[3] = "not a connection";
  connections[4] = connection("INTRAPROCESS");
  EXPECT_EQ(transportInfos(connections),
            (std::vector<std::string>{"TCPROS connection on port 1 to [a:2 on socket 5]", "INTRAPROCESS"}));

  XmlRpc::XmlRpcValue not_a_list("text");
  EXPECT_TRUE(transportInfos(not_a_list).empty());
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

  XmlRpc::XmlRpcValue none;
  EXPECT_EQ(shutdownReason(none), "");
}
}  // namespace
