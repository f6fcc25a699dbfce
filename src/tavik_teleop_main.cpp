/*
 * Starts the teleop node through the shared command-line and error handling.
 */
#include "vozevudu/nodes/tavik_teleop.h"

int main(int argc, char** argv)
{
  return vozevudu::runForRobot(argc, argv, kTavikTeleopProgram, runTavikTeleop);
}
