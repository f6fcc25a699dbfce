// The terminal the keyboard node reads keys from: switched (rawFromCooked) while the node reads, and
// as the node found it whenever the node does not read: while it is stopped by Ctrl-Z, and after it.
// One per process: the signal handlers of job control share it.
#ifndef VOZEVUDU_NODES_KEY_TERMINAL_H
#define VOZEVUDU_NODES_KEY_TERMINAL_H

namespace vozevudu
{
// Holds SIGTSTP and SIGCONT back in this thread and in every thread it starts from now on. Call it
// before roscpp starts its threads: takeTerminal then lets them through in the thread that reads
// keys alone, so that input typed before a resume is thrown away before that thread reads again.
void holdJobControlSignals();

// Switches the terminal on fd and keeps it switched while the process runs in the terminal's
// foreground: Ctrl-Z (SIGTSTP) puts it back as found, then stops the process (the default action);
// on SIGCONT in the foreground (`fg`) it is switched again and the input typed before is thrown away,
// since those are stale keys. In the background (`bg`) the terminal stays the shell's: started in the
// background, the node switches it only once it is in the foreground, also where SIGTTOU is ignored
// or blocked and job control would not stop it for trying.
void takeTerminal(int fd);

// Puts the terminal back as found, for good: from now on Ctrl-Z only stops the process. Safe to call
// more than once, and without takeTerminal.
void releaseTerminal();
}  // namespace vozevudu

#endif  // VOZEVUDU_NODES_KEY_TERMINAL_H
