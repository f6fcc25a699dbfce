// A consumer of motor commands for the benchmark. It reads <topic> in one of four ways:
//   raw    TCPROS straight off the socket, parsed in place: drains everything the publisher sends;
//   tcp    an ordinary roscpp subscriber (ros::spin, a trivial callback), over TCP without Nagle;
//   nagle  the same with roscpp's default hints, so Nagle stays on at the publisher's end;
//   udp    the same subscriber over UDP (ros::TransportHints().unreliable()), with a receive buffer
//          size for its socket when a fourth argument gives one (0: as the kernel sets it).
// For tcp, nagle and udp a fifth argument makes the callback work that many microseconds per
// command, as a robot driver that writes each command to its motor controller does.
// On standard output it reports, one line each, flushed:
//   ready
//   change <monotonic ns> <realtime ns> <fl> <fr> <bl> <br>   when the speeds differ from the last command
//   count <monotonic ns> <commands received> <newest header seq>   twice a second
#include <motors/set_motors.h>
#include <ros/ros.h>
#include <ros/network.h>
#include <xmlrpcpp/XmlRpc.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
volatile sig_atomic_t g_stop = 0;

void onSignal(int /*signal*/)
{
  g_stop = 1;
  ros::requestShutdown();
}

int64_t clockNs(clockid_t clock)
{
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// What the consumer has seen: counts, the newest sequence number and the speeds of the newest command.
struct Seen
{
  uint64_t count = 0;
  uint32_t seq = 0;
  int speeds[4] = {1000, 1000, 1000, 1000};  // no command yet: differs from any int8
  int64_t next_report = 0;

  void command(uint32_t command_seq, const int8_t* s)
  {
    ++count;
    seq = command_seq;
    if (s[0] != speeds[0] || s[1] != speeds[1] || s[2] != speeds[2] || s[3] != speeds[3])
    {
      for (int i = 0; i < 4; ++i)
        speeds[i] = s[i];
      std::printf("change %lld %lld %d %d %d %d\n", static_cast<long long>(clockNs(CLOCK_MONOTONIC)),
                  static_cast<long long>(clockNs(CLOCK_REALTIME)), speeds[0], speeds[1], speeds[2], speeds[3]);
      std::fflush(stdout);
    }
  }

  void report(int64_t now)
  {
    if (now < next_report)
      return;
    next_report = now + 500000000;
    std::printf("count %lld %llu %u\n", static_cast<long long>(now), static_cast<unsigned long long>(count), seq);
    std::fflush(stdout);
  }
};

Seen g_seen;
int64_t g_callback_work_ns = 0;

void onCommand(const motors::set_motors::ConstPtr& msg)
{
  const int8_t speeds[4] = {msg->fl_speed, msg->fr_speed, msg->bl_speed, msg->br_speed};
  g_seen.command(msg->header.seq, speeds);
  // Busy rather than asleep, so the work takes what it says and not a timer's slack.
  const int64_t until = clockNs(CLOCK_MONOTONIC) + g_callback_work_ns;
  while (g_callback_work_ns > 0 && clockNs(CLOCK_MONOTONIC) < until)
  {
  }
}

ros::Subscriber g_sub;
bool g_ready = false;
int g_receive_buffer = 0;

// roscpp offers no hint for the receive buffer of a UDP subscription: set it on the process's UDP
// sockets once the subscription is connected (the kernel doubles the value asked for).
void setUdpReceiveBuffers(int bytes)
{
  for (int fd = 3; fd < 1024; ++fd)
  {
    int type = 0;
    socklen_t length = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_DGRAM)
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  }
}

void onReportTimer(const ros::WallTimerEvent& /*event*/)
{
  if (!g_ready && g_sub.getNumPublishers() > 0)
  {
    g_ready = true;
    if (g_receive_buffer > 0)
      setUdpReceiveBuffers(g_receive_buffer);
    std::printf("ready\n");
    std::fflush(stdout);
  }
  g_seen.report(clockNs(CLOCK_MONOTONIC));
}

int runRoscpp(const std::string& topic, const std::string& mode, int queue_size)
{
  ros::NodeHandle node;
  ros::TransportHints hints = mode == "udp"     ? ros::TransportHints().unreliable()
                              : mode == "nagle" ? ros::TransportHints()
                                                : ros::TransportHints().tcpNoDelay();
  g_sub = node.subscribe(topic, queue_size, onCommand, hints);
  ros::WallTimer report = node.createWallTimer(ros::WallDuration(0.1), onReportTimer);
  ros::spin();
  g_sub.shutdown();
  return 0;
}

bool readExact(int fd, char* data, size_t size)
{
  while (size > 0)
  {
    const ssize_t got = recv(fd, data, size, 0);
    if (got <= 0)
      return false;
    data += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

void appendField(std::string& header, const std::string& field)
{
  const uint32_t size = static_cast<uint32_t>(field.size());
  header.append(reinterpret_cast<const char*>(&size), 4);
  header += field;
}

// Asks the publishing node for a TCPROS connection to topic; returns the connected socket or -1.
int connectTcpros(const std::string& topic, const std::string& publisher_node)
{
  XmlRpc::XmlRpcValue args, result, payload;
  args[0] = ros::this_node::getName();
  args[1] = publisher_node;
  if (!ros::master::execute("lookupNode", args, result, payload, false))
    return -1;
  std::string host;
  uint32_t port = 0;
  if (!ros::network::splitURI(static_cast<std::string>(payload), host, port))
    return -1;
  XmlRpc::XmlRpcClient client(host.c_str(), static_cast<int>(port), "/");
  XmlRpc::XmlRpcValue request, response;
  request[0] = ros::this_node::getName();
  request[1] = topic;
  request[2][0][0] = std::string("TCPROS");
  if (!client.execute("requestTopic", request, response) || static_cast<int>(response[0]) != 1)
    return -1;
  const std::string tcp_host = response[2][1];
  const int tcp_port = response[2][2];

  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  int big = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(tcp_port));
  inet_pton(AF_INET, tcp_host.c_str(), &address.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
  {
    close(fd);
    return -1;
  }
  std::string fields;
  appendField(fields, "callerid=" + ros::this_node::getName());
  appendField(fields, "topic=" + topic);
  appendField(fields, std::string("md5sum=") + ros::message_traits::md5sum<motors::set_motors>());
  appendField(fields, std::string("type=") + ros::message_traits::datatype<motors::set_motors>());
  appendField(fields, "tcp_nodelay=1");
  std::string frame;
  appendField(frame, fields);
  if (send(fd, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size()))
  {
    close(fd);
    return -1;
  }
  uint32_t size = 0;
  std::vector<char> reply;
  if (!readExact(fd, reinterpret_cast<char*>(&size), 4) || size > (1 << 20))
  {
    close(fd);
    return -1;
  }
  reply.resize(size);
  if (!readExact(fd, reply.data(), size) || std::string(reply.data(), size).find("error=") != std::string::npos)
  {
    close(fd);
    return -1;
  }
  return fd;
}

int runRaw(const std::string& topic, const std::string& publisher_node)
{
  int fd = -1;
  for (int attempt = 0; attempt < 300 && fd < 0 && !g_stop; ++attempt)
  {
    fd = connectTcpros(topic, publisher_node);
    if (fd < 0)
      usleep(50000);
  }
  if (fd < 0)
  {
    std::fprintf(stderr, "bench_consumer: no TCPROS connection to %s at %s\n", topic.c_str(), publisher_node.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::vector<char> buffer(1 << 20);
  size_t filled = 0;
  while (!g_stop)
  {
    pollfd wait = {fd, POLLIN, 0};
    if (poll(&wait, 1, 100) <= 0)
    {
      g_seen.report(clockNs(CLOCK_MONOTONIC));
      continue;
    }
    const ssize_t got = recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
    if (got <= 0)
      break;
    filled += static_cast<size_t>(got);
    size_t offset = 0;
    // A frame: length, then seq, stamp (8), frame_id (length + bytes), four flags, four speeds.
    while (filled - offset >= 4)
    {
      uint32_t length;
      std::memcpy(&length, buffer.data() + offset, 4);
      if (filled - offset < 4 + length)
        break;
      const char* body = buffer.data() + offset + 4;
      uint32_t seq, frame_id_length;
      std::memcpy(&seq, body, 4);
      std::memcpy(&frame_id_length, body + 12, 4);
      g_seen.command(seq, reinterpret_cast<const int8_t*>(body + 16 + frame_id_length + 4));
      offset += 4 + length;
    }
    std::memmove(buffer.data(), buffer.data() + offset, filled - offset);
    filled -= offset;
    g_seen.report(clockNs(CLOCK_MONOTONIC));
  }
  close(fd);
  return 0;
}
}  // namespace

int main(int argc, char** argv)
{
  if (argc < 3)
  {
    std::fprintf(
        stderr,
        "Usage: %s raw <topic> <publisher node> | tcp|nagle|udp <topic> [<queue size> [<receive buffer> [<callback "
        "us>]]]\n",
        argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string topic = argv[2];
  ros::init(argc, argv, "bench_consumer", ros::init_options::AnonymousName | ros::init_options::NoSigintHandler);
  signal(SIGINT, onSignal);
  signal(SIGTERM, onSignal);
  if (mode == "raw")
    return runRaw(ros::names::resolve(topic), argc > 3 ? argv[3] : "");
  g_receive_buffer = argc > 4 ? std::atoi(argv[4]) : 0;
  g_callback_work_ns = argc > 5 ? std::atoll(argv[5]) * 1000 : 0;
  return runRoscpp(topic, mode, argc > 3 ? std::atoi(argv[3]) : 10);
}
