#include "vozevudu/nodes/tavik_teleop_userinput.h"

#include "vozevudu/decisions/key_report.h"
#include "vozevudu/graph/program_start.h"
#include "vozevudu/graph/send_progress.h"
#include "vozevudu/graph/stop_request.h"
#include "vozevudu/nodes/key_terminal.h"

#include <vozevudu/teleop_input.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <initializer_list>
#include <iostream>
#include <string>
#include <vector>

namespace
{
// Keys come in bursts (a paste, piped input) faster than the transport writes them, and a full
// publisher queue drops its oldest message: room for as many bytes as a pipe holds keeps every one.
// It fills only while a subscriber falls behind, and then costs a few MiB at most.
const uint32_t kKeyQueueSize = 65536;

// How long a wait for a key lasts before the loop looks for a stop request again, so that a stop
// asked for while nobody types ends the node promptly.
const int kStopCheckIntervalMs = 100;

// At the end of input, how long the node waits at most for its last keys to go out.
const ros::WallDuration kKeysOutLimit(1.0);

// Keys from a pipe or a file: how long the node waits at most for a subscriber before it publishes
// the first.
const ros::WallDuration kSubscriberWaitLimit(5.0);

// How long the node waits at most for the terminal's answer to whether it reports key releases: a
// terminal that does not know the question still answers the device attributes asked for after it.
const ros::WallDuration kAnswerLimit(1.0);

// An escape sequence comes from the terminal in one write: the bytes of one still unfinished after
// this long were a key of their own (the Escape key), and go out as they are.
const int kSequenceGapMs = 20;

// The signals that ask for an orderly stop.
const std::initializer_list<int> kStopSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A descriptor of the node's own for reading standard input, non-blocking, so that a read never
// waits for a key that is not there: Ctrl-C makes the terminal throw away its unread input, and a
// byte that poll() said was ready can be gone when read() comes. Standard input's own flags are the
// shell's and stay as they are. Where input cannot be opened anew (a socket, or a descriptor not
// open for reading, whose read must fail as it is), standard input itself is read.
int openKeyInput(int input)
{
  const int access = fcntl(input, F_GETFL) & O_ACCMODE;
  if (access != O_RDONLY && access != O_RDWR)
    return input;
  const std::string path = "/proc/self/fd/" + std::to_string(input);
  const int own = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (own < 0)
    return input;
  // A file opened anew starts at its beginning; go on where standard input stands.
  const off_t offset = lseek(input, 0, SEEK_CUR);
  if (offset > 0)
    lseek(own, offset, SEEK_SET);
  return own;
}
}  // namespace

TeleopInput::TeleopInput(std::string tavikname, bool key_release)
  : kfd(0)
  , key_fd(0)
  , on_terminal(isatty(kfd))
  , key_release(key_release && on_terminal)
  , release_topic(tavikname + "/teleop_release")
  , input_pub()
  , node()
{
  input_pub = node.advertise<vozevudu::teleop_input>(tavikname + "/teleop_input", kKeyQueueSize, false);
  master_rejoin = std::make_unique<vozevudu::MasterRejoin>();

  // In place of roscpp's SIGINT handler: the stop is marked at once, so that a byte read after it is
  // dropped. SIGTERM, a hang-up and the terminal's quit key (SIGQUIT) stop the node the same way, so
  // the terminal is put back whichever ends it.
  vozevudu::catchStopSignals(kStopSignals);
  key_fd = openKeyInput(kfd);

  // A descriptor that is no terminal (a pipe, a file) is read as it is.
  if (on_terminal)
    vozevudu::takeTerminal(kfd);
}

TeleopInput::~TeleopInput()
{
  // The terminal first: roscpp's shutdown may wait for a master that does not answer, and a second
  // Ctrl-C then ends the process at once.
  vozevudu::releaseTerminal();
  if (key_fd != kfd)
    close(key_fd);
  master_rejoin.reset();
  vozevudu::endOnStopSignals(kStopSignals);
  ros::shutdown();
}

void TeleopInput::waitForSubscriber()
{
  if (input_pub.getNumSubscribers() > 0)
    return;
  ROS_INFO("standard input is not a terminal: waiting for a subscriber of %s before publishing keys (%.0f s at most)",
           input_pub.getTopic().c_str(), kSubscriberWaitLimit.toSec());
  const ros::WallTime deadline = ros::WallTime::now() + kSubscriberWaitLimit;
  while (input_pub.getNumSubscribers() == 0 && !vozevudu::stopRequested() && ros::WallTime::now() < deadline)
    ros::WallDuration(0.01).sleep();
}

void TeleopInput::waitForKeysToGoOut(uint32_t published)
{
  vozevudu::SendProgress(input_pub).waitUntilSent(published, kKeysOutLimit, vozevudu::stopRequested);
}

void TeleopInput::publishKey(char pressed_key)
{
  ROS_DEBUG("pressed key 0x%02X at time: %f", pressed_key, ros::Time::now().toSec());

  vozevudu::teleop_input msg;
  msg.header.seq = 0;
  msg.last_key = static_cast<uint8_t>(pressed_key);
  msg.header.stamp = ros::Time::now();
  input_pub.publish(msg);
}

int TeleopInput::keyLoop()
{
  if (key_release)
    return keyReportLoop();

  char pressed_key;
  uint32_t published = 0;                 // counts as the publication's sequence does
  bool subscriber_awaited = on_terminal;  // a terminal's keys are typed for whoever listens now

  ROS_INFO("press keys to start moving!");
  while (!vozevudu::stopRequested())
  {
    pollfd key_wait = {key_fd, POLLIN, 0};
    const int ready = poll(&key_wait, 1, kStopCheckIntervalMs);
    if (ready == 0 || (ready < 0 && errno == EINTR))
      continue;

    const ssize_t count = read(key_fd, &pressed_key, 1);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      continue;  // no key after all (Ctrl-C or a resume threw the input away), or a signal came: look again
    if (count < 0)
    {
      // Putting the terminal back may fail too (standard input need not be one): report the read's
      // own error, not that one.
      const int read_errno = errno;
      vozevudu::releaseTerminal();
      errno = read_errno;
      perror("read():");
      return 255;
    }
    if (count == 0)
    {
      // End of input ends the node like a stop, once the keys read before it have gone out.
      waitForKeysToGoOut(published);
      break;
    }
    if (!subscriber_awaited)
    {
      // Only once a key is there: input with nothing to read, or whose read fails, ends at once.
      waitForSubscriber();
      subscriber_awaited = true;
    }
    if (vozevudu::stopRequested())
      break;  // a byte read after a stop request is dropped

    publishKey(pressed_key);
    ++published;

    ros::spinOnce();
  }
  vozevudu::releaseTerminal();
  return 0;
}

int TeleopInput::keyReportLoop()
{
  vozevudu::KeyReportReader reader;
  std::vector<vozevudu::KeyReport> reports;
  uint32_t published = 0;
  bool flags_answered = false;
  unsigned resumes = vozevudu::keyReportResumes();
  const ros::WallTime answer_deadline = ros::WallTime::now() + kAnswerLimit;

  ROS_INFO("press keys to start moving!");
  bool asking = vozevudu::askKeyReports();
  if (!asking)
    ROS_INFO("this terminal does not report key releases: the key repeat is used");

  auto handle = [&]()
  {
    for (const vozevudu::KeyReport& report : reports)
    {
      switch (report.kind)
      {
        case vozevudu::KeyReport::kKeyBytes:
          for (const char key : report.bytes)
          {
            publishKey(key);
            ++published;
          }
          break;
        case vozevudu::KeyReport::kRelease:
          if (release_pub)
          {
            vozevudu::teleop_input msg;
            msg.last_key = static_cast<uint8_t>(report.key);
            msg.header.stamp = ros::Time::now();
            release_pub.publish(msg);
          }
          break;
        case vozevudu::KeyReport::kFlagsAnswer:
          flags_answered = flags_answered || asking;
          break;
        case vozevudu::KeyReport::kAttributesAnswer:
          if (!asking)
            break;  // a late answer, after the wait: taken out all the same
          asking = false;
          if (!flags_answered)
          {
            ROS_INFO("this terminal does not report key releases: the key repeat is used");
            break;
          }
          release_pub = node.advertise<vozevudu::teleop_input>(release_topic, kKeyQueueSize, false);
          vozevudu::reportKeys(key_fd);
          reader.setKeyReports(true);
          ROS_INFO("this terminal reports key releases");
          break;
      }
    }
    reports.clear();
  };

  while (!vozevudu::stopRequested())
  {
    if (vozevudu::keyReportResumes() != resumes)
    {
      // Back from Ctrl-Z: the keys held before were let go meanwhile, and their releases dropped.
      resumes = vozevudu::keyReportResumes();
      reader.releaseAll(reports);
      handle();
    }
    int wait_ms = kStopCheckIntervalMs;
    if (asking)
      wait_ms =
          std::max(0, std::min(wait_ms, static_cast<int>((answer_deadline - ros::WallTime::now()).toSec() * 1000) + 1));
    if (reader.holding())
      wait_ms = std::min(wait_ms, kSequenceGapMs);
    pollfd key_wait = {key_fd, POLLIN, 0};
    const int ready = poll(&key_wait, 1, wait_ms);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready == 0)
    {
      if (reader.holding())
        reader.flush(reports);
      if (asking && ros::WallTime::now() >= answer_deadline)
      {
        asking = false;
        ROS_INFO("this terminal does not report key releases: the key repeat is used");
      }
      handle();
      ros::spinOnce();
      continue;
    }

    char bytes[256];
    const ssize_t count = read(key_fd, bytes, sizeof bytes);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      continue;
    if (count < 0)
    {
      const int read_errno = errno;
      vozevudu::releaseTerminal();
      release_pub.shutdown();
      errno = read_errno;
      perror("read():");
      return 255;
    }
    if (vozevudu::stopRequested())
      break;  // bytes read after a stop request are dropped
    if (count == 0)
    {
      reader.flush(reports);
      handle();
      waitForKeysToGoOut(published);
      break;
    }
    for (ssize_t i = 0; i < count; ++i)
      reader.read(static_cast<uint8_t>(bytes[i]), reports);
    handle();
    ros::spinOnce();
  }
  vozevudu::releaseTerminal();
  release_pub.shutdown();
  return 0;
}

bool keyInputIsOpen()
{
  if (fcntl(STDIN_FILENO, F_GETFD) >= 0 || errno != EBADF)
    return true;
  std::cerr << "tavik_teleop_userinput: standard input is closed: there are no keys to read" << std::endl;
  return false;
}

const vozevudu::Program kTavikTeleopUserinputProgram = {
    "tavik_teleop_userinput",
    "_tavik_teleop_userinput",
    {"Opens up a teleop process to read in user keyboard input",
     "(Remember to have a tavik_teleop process running simulatenously to actually process this input!)"},
    0,
    keyInputIsOpen};

int runTavikTeleopUserinput(const std::string& tavikname)
{
  bool key_release = false;
  if (!vozevudu::boolParameter(kTavikTeleopUserinputProgram, "key_release", false, key_release))
    return 1;
  TeleopInput teleop_input(tavikname, key_release);
  return teleop_input.keyLoop();
}
