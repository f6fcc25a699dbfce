/*
 * Runs the guard through runForRobot, whose result is the exit status.
 */
#include "vozevudu/nodes/motor_guard.h"

int main(int argc, char** argv)
{
  return vozevudu::runForRobot(argc, argv, kMotorGuardProgram, runMotorGuard);
}
