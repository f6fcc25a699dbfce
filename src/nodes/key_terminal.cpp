#include "vozevudu/nodes/key_terminal.h"

#include "vozevudu/decisions/terminal_mode.h"

#include <pthread.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <initializer_list>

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
    tcsetattr(g_fd, TCSANOW, &g_found);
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
}
}  // namespace vozevudu
