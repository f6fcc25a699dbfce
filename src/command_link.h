// The command connections of tavik_teleop: what the kernel may hold for each subscriber of the
// motor commands.
//
// The loop publishes back to back, about 1 MB/s for each subscriber. On a link slower than that
// (Wi-Fi between a laptop and the robot) the kernel's send buffer of the connection fills, and with
// its default size (hundreds of KB, grown by the kernel as it sees fit) it holds most of a second of
// commands: the robot goes on driving that long after the drive should have ended. A small send
// buffer bounds what waits, sent but not yet acknowledged included, whatever the congestion control;
// roscpp's queue for the connection then drops the oldest commands instead, and what reaches the
// robot stays fresh. roscpp has no option for it, so the buffer is set on the accepted sockets
// when a subscriber connects.
#ifndef VOZEVUDU_COMMAND_LINK_H
#define VOZEVUDU_COMMAND_LINK_H

#include <ros/single_subscriber_publisher.h>

#include <string>

namespace vozevudu
{
// The send buffer asked for each command connection, in bytes; Linux doubles it for its own
// bookkeeping. About a hundred commands: with 4 KiB the commands a robot received over a
// 2 Mbit/s link were at most one way delay + a few tens of ms old, over loopback nothing changed.
const int kCommandSendBuffer = 4096;

// The socket number in roscpp's description of a TCPROS connection ("TCPROS connection on port P
// to [host:port on socket N]"), or -1 when it names none.
int socketOfConnection(const std::string& transport_info);

// Sets the send buffer of every TCP connection on which this node sends topic. Only sockets that
// this node accepted on its TCPROS port are touched. Returns how many were set.
int boundCommandConnections(const std::string& topic);

// For advertise(): bounds the connections of the topic whenever a subscriber connects.
void onCommandSubscriber(const ros::SingleSubscriberPublisher& subscriber);
}  // namespace vozevudu

#endif  // VOZEVUDU_COMMAND_LINK_H
