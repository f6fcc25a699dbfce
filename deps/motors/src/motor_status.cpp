/*
 * Turns a snapshot of received commands into one line of monitor text. The four speeds must match
 * a known row exactly to get its name, and the count and the silence choose among three wordings.
 */
#include "motor_status.h"

#include <cstdio>

namespace motors
{
namespace
{
bool sameSpeeds(const WireSpeeds& s, int fl, int fr, int bl, int br)
{
  return s.fl == fl && s.fr == fr && s.bl == bl && s.br == br;
}
}  // namespace

const char* motion(const WireSpeeds& speeds)
{
  // The teleop's rows as the firmware receives them: its +-200 wrap to -+56 on the wire.
  if (sameSpeeds(speeds, 56, 56, 56, 56))
    return "forward";
  if (sameSpeeds(speeds, -56, -56, -56, -56))
    return "back";
  if (sameSpeeds(speeds, 56, -56, 56, -56))
    return "turn right";
  if (sameSpeeds(speeds, -56, 56, -56, 56))
    return "turn left";
  if (sameSpeeds(speeds, 0, 0, 0, 0))
    return "stopped";
  return "other";
}

std::string statusLine(const std::string& topic, const MonitorState& state)
{
  char line[256];
  // Tested before the silence: with nothing received, since_latest may already exceed the limit,
  // and the next branch would report a last motion that never came.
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
    // Widths fit -128 and "turn right", so columns stay aligned between updates.
    std::snprintf(line, sizeof line, "%s: fl %4d fr %4d bl %4d br %4d  %-10s %7.0f cmd/s", topic.c_str(),
                  state.latest.fl, state.latest.fr, state.latest.bl, state.latest.br, motion(state.latest), state.rate);
  }
  return line;
}

}  // namespace motors
