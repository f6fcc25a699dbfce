#include "vozevudu/nodes/key_terminal.h"

#include "vozevudu/decisions/terminal_mode.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <initializer_list>
#include <string>

namespace vozevudu
{
namespace
{
int g_fd = -1;
termios g_found;  // as the node found the terminal
termios g_raw;
// Whether the terminal is switched now. Set by the thread that reads keys and by its signal
// handlers, which run on that thread alone.
std::atomic<bool> g_switched(false);
static_assert(std::atomic<bool>::is_always_lock_free, "set from a signal handler");

// Key reports: the terminal opened for writing, where keys are read, and whether they are pushed.
int g_out_fd = -1;
int g_key_fd = -1;
std::atomic<bool> g_reports(false);
std::atomic<bool> g_pushed(false);
std::atomic<unsigned> g_resumes(0);
static_assert(std::atomic<unsigned>::is_always_lock_free, "set from a signal handler");

const char kQuestion[] = "\x1b[?u\x1b[c";
const char kPush[] = "\x1b[>2u\x1b[?1004h";
// The pop, focus reporting off, and the device attributes asked for, whose answer comes after
// everything the terminal sent before it took the pop.
const char kPop[] = "\x1b[<u\x1b[?1004l\x1b[c";
const int kDrainLimitMs = 1000;

// All of text to the terminal; safe in a signal handler.
void writeTerminal(const char* text, size_t length)
{
  while (length > 0)
  {
    const ssize_t written = write(g_out_fd, text, length);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return;  // the terminal is gone
    text += written;
    length -= static_cast<size_t>(written);
  }
}

long monotonicMs()
{
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Reads and drops what the terminal sends up to and with an answer of device attributes
// (ESC [ ? ... c), for kDrainLimitMs at most; safe in a signal handler.
void dropUntilAttributes()
{
  const long deadline = monotonicMs() + kDrainLimitMs;
  int matched = 0;  // 0: nothing; 1: ESC; 2: ESC [; 3: ESC [ ? and parameters
  for (;;)
  {
    const long left = deadline - monotonicMs();
    if (left <= 0)
      return;
    pollfd wait = {g_key_fd, POLLIN, 0};
    const int ready = poll(&wait, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0 || !(wait.revents & POLLIN))
      return;
    char bytes[64];
    const ssize_t count = read(g_key_fd, bytes, sizeof bytes);
    if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
      continue;
    if (count <= 0)
      return;
    for (ssize_t i = 0; i < count; ++i)
    {
      const char c = bytes[i];
      if (c == '\x1b')
        matched = 1;
      else if (matched == 1)
        matched = c == '[' ? 2 : 0;
      else if (matched == 2)
        matched = c == '?' ? 3 : 0;
      else if (matched == 3 && c == 'c')
        return;
      else if (matched == 3 && !((c >= '0' && c <= '9') || c == ';'))
        matched = 0;
    }
  }
}

void popKeyReports()
{
  if (!g_pushed)
    return;
  g_pushed = false;
  writeTerminal(kPop, sizeof kPop - 1);
  dropUntilAttributes();
}

void pushKeyReports()
{
  if (!g_reports || g_pushed)
    return;
  // Marked first: a Ctrl-Z that comes while the push is written pops it.
  g_pushed = true;
  writeTerminal(kPush, sizeof kPush - 1);
}

sigset_t signalSet(std::initializer_list<int> signals)
{
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : signals)
    sigaddset(&set, signal);
  return set;
}

const sigset_t kJobControlSignals = signalSet({SIGTSTP, SIGCONT});
const sigset_t kSuspendSignal = signalSet({SIGTSTP});

// Whether this process may set the terminal: it is in the terminal's foreground, or the terminal is
// not its controlling terminal, so that job control does not apply. A process in the background
// would be stopped by SIGTTOU, and the settings are the shell's then.
bool inForeground()
{
  const pid_t foreground = tcgetpgrp(g_fd);
  return foreground < 0 || foreground == getpgrp();
}

// Whether a change of the terminal's settings from the background would go through: SIGTTOU
// ignored or blocked (a supervisor's or a session leader's choice), so that job control does not
// stop the process first. Without it, a change from the background stops the process until `fg`.
bool backgroundMaySetTerminal()
{
  struct sigaction action;
  sigset_t blocked;
  if (sigaction(SIGTTOU, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
    return true;
  return pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && sigismember(&blocked, SIGTTOU) == 1;
}

void putBack()
{
  if (g_switched && inForeground())
  {
    // Still switched while what the terminal sent before the pop is read.
    popKeyReports();
    tcsetattr(g_fd, TCSANOW, &g_found);
  }
  g_switched = false;
}

void onResume(int /*signal*/)
{
  const int saved_errno = errno;
  if (!g_switched && inForeground())
  {
    tcflush(g_fd, TCIFLUSH);
    tcsetattr(g_fd, TCSANOW, &g_raw);
    g_switched = true;
    if (g_reports)
    {
      pushKeyReports();
      ++g_resumes;
    }
  }
  errno = saved_errno;
}

void onSuspend(int signal)
{
  const int saved_errno = errno;
  putBack();
  // Stops the process as Ctrl-Z does without a handler; raise() returns once it continues.
  std::signal(SIGTSTP, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &kSuspendSignal, nullptr);
  raise(SIGTSTP);
  std::signal(SIGTSTP, onSuspend);
  // Continued: SIGCONT has switched the terminal again in the foreground. A process group that no
  // shell controls (orphaned) is not stopped at all, and goes on reading as before.
  onResume(signal);
  errno = saved_errno;
}
}  // namespace

void holdJobControlSignals()
{
  pthread_sigmask(SIG_BLOCK, &kJobControlSignals, nullptr);
}

void takeTerminal(int fd)
{
  g_fd = fd;
  tcgetattr(fd, &g_found);
  g_raw = rawFromCooked(g_found);
  // In the background the settings are those of the foreground's program: the terminal is switched
  // only once the node is in the foreground, by this call (which job control stops until `fg`) or,
  // where nothing would stop it, on SIGCONT after `fg`.
  if (inForeground() || !backgroundMaySetTerminal())
  {
    tcsetattr(fd, TCSANOW, &g_raw);
    g_switched = true;
  }
  std::signal(SIGTSTP, onSuspend);
  std::signal(SIGCONT, onResume);
  pthread_sigmask(SIG_UNBLOCK, &kJobControlSignals, nullptr);
}

void releaseTerminal()
{
  if (g_fd < 0)
    return;
  std::signal(SIGTSTP, SIG_DFL);
  std::signal(SIGCONT, SIG_DFL);
  putBack();
  g_reports = false;
}

bool askKeyReports()
{
  if (!g_switched)
    return false;
  const std::string path = "/proc/self/fd/" + std::to_string(g_fd);
  g_out_fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (g_out_fd < 0)
    return false;
  writeTerminal(kQuestion, sizeof kQuestion - 1);
  return true;
}

void reportKeys(int key_fd)
{
  if (g_out_fd < 0 || !g_switched)
    return;
  g_key_fd = key_fd;
  g_reports = true;
  pushKeyReports();
}

unsigned keyReportResumes()
{
  return g_resumes;
}
}  // namespace vozevudu
