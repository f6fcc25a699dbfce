#include "tavik_teleop_userinput.h"

#include "terminal_mode.h"

#include <ros/publication.h>
#include <ros/topic_manager.h>
#include <vozevudu/teleop_input.h>

#include <dirent.h>
#include <linux/sockios.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

namespace
{
// Keys come in bursts (a paste, piped input) faster than the transport writes them, and a full
// publisher queue drops its oldest message: room for as many bytes as a pipe holds keeps every one.
// It fills only while a subscriber falls behind, and then costs a few MiB at most.
const uint32_t kKeyQueueSize = 65536;

// How long a wait for a key lasts before the loop looks at ros::ok() again, so that a stop asked
// for while nobody types ends the node promptly.
const int kStopCheckIntervalMs = 100;

// At the end of input, how long the node waits at most for its last keys to go out, how often it
// looks, and how many looks in a row must find everything sent (between two writes of roscpp's
// transport thread a socket can be empty for a moment).
const ros::WallDuration kKeysOutLimit(1.0);
const ros::WallDuration kKeysOutCheckInterval(0.005);
const int kKeysOutChecks = 4;

// Set by SIGINT and SIGTERM. ROS shuts the node down a moment after it is asked to; this flag lets
// the loop drop a byte that arrives in that moment instead of publishing it.
volatile sig_atomic_t g_stop_requested = 0;

void requestStop(int /*signal*/)
{
  g_stop_requested = 1;
  ros::requestShutdown();
}

bool stopping()
{
  return g_stop_requested || !ros::ok();
}

// True when no TCP socket of the process holds data its peer has not taken yet.
bool socketsSent()
{
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr)
    return true;
  bool sent = true;
  while (const dirent* entry = readdir(fds))
  {
    const int fd = atoi(entry->d_name);
    int type = 0;
    socklen_t length = sizeof(type);
    int unsent = 0;
    if (entry->d_name[0] != '.' && getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM &&
        ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent > 0)
      sent = false;
  }
  closedir(fds);
  return sent;
}
}  // namespace

TeleopInput::TeleopInput(std::string tavikname) : kfd(0), cooked(), raw(), input_pub(), node()
{
  input_pub = node.advertise<vozevudu::teleop_input>(tavikname + "/teleop_input", kKeyQueueSize, false);
  master_rejoin = std::make_unique<vozevudu::MasterRejoin>();

  // The node handle has started roscpp, whose SIGINT handler asks for a shutdown. Ours asks the same
  // and also marks the stop at once; SIGTERM and the terminal's quit key (SIGQUIT, which would
  // otherwise kill the node) get it too, so the terminal is put back either way.
  signal(SIGINT, requestStop);
  signal(SIGTERM, requestStop);
  signal(SIGQUIT, requestStop);

  tcgetattr(kfd, &cooked);
  raw = vozevudu::rawFromCooked(cooked);
  tcsetattr(kfd, TCSANOW, &raw);
}

void TeleopInput::restoreTerminal()
{
  tcsetattr(kfd, TCSANOW, &cooked);
}

TeleopInput::~TeleopInput()
{
  restoreTerminal();
  ros::shutdown();
  // On the way out of an error, main reports it and chooses the exit status.
  if (std::uncaught_exceptions() == 0)
    exit(0);
}

void TeleopInput::waitForKeysToGoOut(uint32_t published)
{
  // roscpp hands each key to the connections on its transport thread, and a connection whose
  // socket is full keeps the rest in a queue of its own, which shutting down throws away.
  const ros::PublicationPtr publication = ros::TopicManager::instance()->lookupPublication(input_pub.getTopic());
  const ros::WallTime give_up = ros::WallTime::now() + kKeysOutLimit;
  int checks_passed = 0;
  while (checks_passed < kKeysOutChecks && !stopping() && ros::WallTime::now() < give_up)
  {
    kKeysOutCheckInterval.sleep();
    const bool handed_over = !publication || publication->getSequence() == published;
    checks_passed = handed_over && socketsSent() ? checks_passed + 1 : 0;
  }
}

void TeleopInput::keyLoop()
{
  char pressed_key;
  uint32_t published = 0;  // counts as the publication's sequence does

  ROS_INFO("press keys to start moving!");
  while (!stopping())
  {
    pollfd key_wait = {kfd, POLLIN, 0};
    const int ready = poll(&key_wait, 1, kStopCheckIntervalMs);
    if (ready == 0 || (ready < 0 && errno == EINTR))
      continue;

    const ssize_t count = read(kfd, &pressed_key, 1);
    if (count < 0)
    {
      // Putting the terminal back may fail too (standard input need not be one): report the read's
      // own error, not that one.
      const int read_errno = errno;
      restoreTerminal();
      errno = read_errno;
      perror("read():");
      exit(-1);
    }
    if (count == 0)
    {
      // End of input ends the node like a stop, once the keys read before it have gone out.
      waitForKeysToGoOut(published);
      return;
    }
    if (stopping())
      return;  // a byte read after a stop request is dropped

    ROS_DEBUG("pressed key 0x%02X at time: %f\n", pressed_key, ros::Time::now().toSec());

    vozevudu::teleop_input msg;
    msg.header.seq = 0;
    msg.last_key = static_cast<uint8_t>(pressed_key);
    msg.header.stamp = ros::Time::now();
    input_pub.publish(msg);
    ++published;

    ros::spinOnce();
  }
}

int main(int argc, char** argv)
{
  std::string tavikname;
  if (argc != 2)
  {
    std::cout << "Opens up a teleop process to read in user keyboard input" << std::endl;
    std::cout << "(Remember to have a tavik_teleop process running simulatenously to actually process this input!)"
              << std::endl;
    std::cout << "Usage: " << argv[0] << " <tavikname>" << std::endl;
    exit(0);
  }
  tavikname = argv[1];

  try
  {
    ros::init(argc, argv, tavikname + "_tavik_teleop_userinput", 0);
    TeleopInput teleop_input(tavikname);
    teleop_input.keyLoop();
  }
  catch (const ros::Exception& e)
  {
    std::cerr << "tavik_teleop_userinput: cannot run for robot name '" << tavikname << "': " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
