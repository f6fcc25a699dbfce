// The command connections of tavik_teleop: what the kernel may hold for each subscriber of the
// motor commands.
//
// The loop publishes back to back, about 1 MB/s for each subscriber. On a link slower than that
// (Wi-Fi between a laptop and the robot) the kernel's send buffer of the connection fills, and with
// its default size (hundreds of KB, grown by the kernel as it sees fit) it holds most of a second of
// commands: the robot goes on driving that long after the drive should have ended. A small send
// buffer bounds what waits, sent but not yet acknowledged included, whatever the congestion control;
// roscpp's queue for the connection then drops the oldest commands instead, and what reaches the
// robot stays fresh. Nagle is turned off as well, whatever the subscriber asked for: with it the
// newest commands waited for the acknowledgement of the ones before, a round trip more. roscpp has
// no option for either, so both are set on the accepted sockets when a subscriber connects.
#ifndef VOZEVUDU_GRAPH_COMMAND_LINK_H
#define VOZEVUDU_GRAPH_COMMAND_LINK_H

#include <ros/single_subscriber_publisher.h>

#include <string>

namespace vozevudu
{
// The send buffer asked for each command connection, in bytes; Linux doubles it for its own
// bookkeeping, which for commands sent one by one is most of it. With 4 KiB the commands a robot
// received over a 2 Mbit/s link with 20 ms each way were at most some 60 ms old.
const int kCommandSendBuffer = 4096;

// Sets the send buffer (and TCP_NODELAY) of every TCP connection on which this node sends topic to
// another machine. Only sockets that this node accepted on its TCPROS port are touched; those to a
// subscriber on this machine keep what the kernel chose. Returns how many were set.
int boundCommandConnections(const std::string& topic);

// For advertise(): bounds the connections of the topic whenever a subscriber connects.
void onCommandSubscriber(const ros::SingleSubscriberPublisher& subscriber);
}  // namespace vozevudu

#endif  // VOZEVUDU_GRAPH_COMMAND_LINK_H
