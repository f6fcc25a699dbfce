/*
 * Turns received motor commands into text for the caller to print, keeping no state between calls.
 * The live line takes one of three forms, by command count and then by silence, and names a motion
 * only when all four speeds match a command built from the key table or the stop. The last-command
 * line gives the raw speeds instead.
 */
#include "vozevudu/monitor_text/motor_status.h"

#include "vozevudu/decisions/drive.h"

#include <cstdio>

namespace vozevudu
{
namespace
{
bool sameSpeeds(const WireSpeeds& s, const motors::set_motors& command)
{
  return s.fl == command.fl_speed && s.fr == command.fr_speed && s.bl == command.bl_speed && s.br == command.br_speed;
}
}  // namespace

const char* motion(const WireSpeeds& speeds)
{
  // Compared as the teleop sends them: its +-200 wrap to -+56 on the wire.
  for (const KeyRow& row : kKeyRows)
    if (sameSpeeds(speeds, commandFor(row.speeds)))
      return row.motion;
  if (sameSpeeds(speeds, commandFor(kStopped)))
    return kStoppedMotion;
  return kOtherMotion;
}

std::string statusLine(const std::string& topic, const MonitorState& state)
{
  // snprintf cuts at 255 characters, so a very long topic costs the end of the line.
  char line[256];
  // Tested first: before any command, since_latest merely counts from the monitor loop's start.
  if (state.received == 0)
  {
    std::snprintf(line, sizeof line, "%s: no commands yet (is tavik_teleop running?)", topic.c_str());
  }
  else if (state.since_latest > kSilenceLimitSeconds)
  {
    std::snprintf(line, sizeof line, "%s: no commands for %.1f s: the teleop is gone (last: %s)", topic.c_str(),
                  state.since_latest, motion(state.latest));
  }
  else
  {
    std::snprintf(line, sizeof line, "%s: fl %4d fr %4d bl %4d br %4d  %-10s %7.0f cmd/s", topic.c_str(),
                  state.latest.fl, state.latest.fr, state.latest.bl, state.latest.br, motion(state.latest), state.rate);
  }
  return line;
}

std::string lastCommandLine(long long received, const WireSpeeds& latest, bool all_set)
{
  if (received == 0)
    return "last command: none";
  // Zero speeds with one motor's set flag false print as "0,0,0,0", not "zero".
  if (all_set && latest.fl == 0 && latest.fr == 0 && latest.bl == 0 && latest.br == 0)
    return "last command: zero";
  return "last command: " + std::to_string(latest.fl) + "," + std::to_string(latest.fr) + "," +
         std::to_string(latest.bl) + "," + std::to_string(latest.br);
}

}  // namespace vozevudu
