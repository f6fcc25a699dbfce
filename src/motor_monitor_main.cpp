/*
 * Runs the monitor through runForRobot, whose result is the exit status.
 */
#include "vozevudu/nodes/motor_monitor.h"

int main(int argc, char** argv)
{
  return vozevudu::runForRobot(argc, argv, kMotorMonitorProgram, runMotorMonitor);
}
