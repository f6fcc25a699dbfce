// The motor monitor's line, without a master or a clock.
#include <gtest/gtest.h>

#include "vozevudu/monitor_text/motor_status.h"

#include <string>

namespace
{
using vozevudu::lastCommandLine;
using vozevudu::MonitorState;
using vozevudu::statusLine;

struct LineCase
{
  const char* what;
  MonitorState state;
  const char* line;
};

TEST(StatusLine, NamesEachRowOfTheTeleopAndNothingElse)
{
  const LineCase cases[] = {
      // The rows as the wire carries them: the teleop's +-200 wrapped to -+56.
      {"up",
       {12, {56, 56, 56, 56}, 0.1, 201234.0},
       "/r1/set_motors: fl   56 fr   56 bl   56 br   56  forward     201234 cmd/s"},
      {"down",
       {12, {-56, -56, -56, -56}, 0.1, 201234.0},
       "/r1/set_motors: fl  -56 fr  -56 bl  -56 br  -56  back        201234 cmd/s"},
      {"right",
       {12, {56, -56, 56, -56}, 0.1, 201234.0},
       "/r1/set_motors: fl   56 fr  -56 bl   56 br  -56  turn right  201234 cmd/s"},
      {"left",
       {12, {-56, 56, -56, 56}, 0.1, 201234.0},
       "/r1/set_motors: fl  -56 fr   56 bl  -56 br   56  turn left   201234 cmd/s"},
      {"zero",
       {12, {0, 0, 0, 0}, 0.1, 201234.0},
       "/r1/set_motors: fl    0 fr    0 bl    0 br    0  stopped     201234 cmd/s"},
      // Clamped instead of wrapped, a partial row, a lone motor, half forward and half back: none
      // of them is a row of the teleop.
      {"clamped",
       {12, {-128, -128, -128, -128}, 0.1, 201234.0},
       "/r1/set_motors: fl -128 fr -128 bl -128 br -128  other       201234 cmd/s"},
      {"partial",
       {12, {56, 56, 56, 0}, 0.1, 201234.0},
       "/r1/set_motors: fl   56 fr   56 bl   56 br    0  other       201234 cmd/s"},
      {"lone motor",
       {12, {0, 0, 0, 1}, 0.1, 201234.0},
       "/r1/set_motors: fl    0 fr    0 bl    0 br    1  other       201234 cmd/s"},
      {"front and back apart",
       {12, {-56, -56, 56, 56}, 0.1, 201234.0},
       "/r1/set_motors: fl  -56 fr  -56 bl   56 br   56  other       201234 cmd/s"},
      // The rate rounded to whole commands; a slow stream and one too fast for the column.
      {"slow",
       {3, {0, 0, 0, 0}, 0.0, 12.6},
       "/r1/set_motors: fl    0 fr    0 bl    0 br    0  stopped         13 cmd/s"},
      {"fast",
       {3, {0, 0, 0, 0}, 0.0, 12345678.0},
       "/r1/set_motors: fl    0 fr    0 bl    0 br    0  stopped    12345678 cmd/s"},
  };
  for (const LineCase& c : cases)
    EXPECT_EQ(c.line, statusLine("/r1/set_motors", c.state)) << c.what;
}

TEST(StatusLine, SaysPlainlyWhenNoCommandComes)
{
  const LineCase cases[] = {
      {"nothing yet", {0, {0, 0, 0, 0}, 3.0, 0.0}, "/r1/set_motors: no commands yet (is tavik_teleop running?)"},
      // Silence up to the limit is still a live stream; past it the teleop is gone.
      {"at the limit",
       {5, {56, 56, 56, 56}, 0.5, 0.0},
       "/r1/set_motors: fl   56 fr   56 bl   56 br   56  forward          0 cmd/s"},
      {"past the limit",
       {5, {56, 56, 56, 56}, 0.6, 0.0},
       "/r1/set_motors: no commands for 0.6 s: the teleop is gone (last: forward)"},
      {"long gone",
       {5, {1, 2, 3, 4}, 12.34, 0.0},
       "/r1/set_motors: no commands for 12.3 s: the teleop is gone (last: other)"},
  };
  for (const LineCase& c : cases)
    EXPECT_EQ(c.line, statusLine("/r1/set_motors", c.state)) << c.what;
}

TEST(LastCommandLine, SaysZeroOnlyForZeroWithEveryMotorSet)
{
  EXPECT_EQ("last command: none", lastCommandLine(0, {0, 0, 0, 0}, true));
  EXPECT_EQ("last command: zero", lastCommandLine(7, {0, 0, 0, 0}, true));
  EXPECT_EQ("last command: 0,0,0,0", lastCommandLine(7, {0, 0, 0, 0}, false));
  EXPECT_EQ("last command: 56,56,56,56", lastCommandLine(7, {56, 56, 56, 56}, true));
  EXPECT_EQ("last command: -56,56,-56,0", lastCommandLine(1, {-56, 56, -56, 0}, true));
}

}  // namespace
