#include "vozevudu/nodes/key_terminal.h"
#include "vozevudu/nodes/tavik_teleop_userinput.h"

#include <unistd.h>

int main(int argc, char** argv)
{
  // Before roscpp starts its threads: Ctrl-Z and fg are then handled by the thread that reads keys.
  if (isatty(STDIN_FILENO))
    vozevudu::holdJobControlSignals();
  return vozevudu::runForRobot(argc, argv, kTavikTeleopUserinputProgram, runTavikTeleopUserinput);
}
