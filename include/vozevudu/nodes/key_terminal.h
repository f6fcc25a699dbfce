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

// Key reports, where the terminal has them (the progressive keyboard enhancement): press, repeat and
// release of every key, and focus changes.
//
// askKeyReports writes the question to the terminal itself (standard output may be a file): whether
// it has them (ESC [ ? u), then its device attributes (ESC [ c), which every terminal answers, last.
// Only once takeTerminal has switched it, so that the answers are not echoed. False when it asked
// nothing.
bool askKeyReports();

// The terminal has said it has key reports: they are on (flag 2, report event types, pushed, and
// focus reporting on) while the terminal is switched. Whenever it is put back (Ctrl-Z,
// releaseTerminal) they are popped and focus reporting goes off, and what the terminal sent before
// the pop (a release queued behind it) is read from key_fd and dropped, so that none of it reaches
// the shell: the device attributes asked for after the pop end it (1 s at most). `fg` pushes them
// again.
void reportKeys(int key_fd);

// How often reporting keys was taken up again after Ctrl-Z: keys held before were let go meanwhile.
unsigned keyReportResumes();
}  // namespace vozevudu

#endif  // VOZEVUDU_NODES_KEY_TERMINAL_H
