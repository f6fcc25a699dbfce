// The motor monitor's line, without a master or a clock.
#include <gtest/gtest.h>

#include "motor_status.h"

#include <string>

namespace
{
using motors::MonitorState;
using motors::statusLine;
using motors::WireSpeeds;

struct Row
{
  WireSpeeds speeds;
  const char* motion;
};

class Motions : public testing::TestWithParam<Row>
{
};

TEST_P(Motions, LineShowsTheSpeedsTheirMeaningAndTheRate)
{
  const Row& row = GetParam();
  EXPECT_STREQ(row.motion, motors::motion(row.speeds));

  const std::string line = statusLine("/r1/set_motors", MonitorState{12, row.speeds, 0.1, 201234.0});
  char speeds[64];
  std::snprintf(speeds, sizeof speeds, "fl %4d fr %4d bl %4d br %4d  %-10s", row.speeds.fl, row.speeds.fr,
                row.speeds.bl, row.speeds.br, row.motion);
  EXPECT_EQ(std::string("/r1/set_motors: ") + speeds + "  201234 cmd/s", line);
}

INSTANTIATE_TEST_SUITE_P(
    TeleopRowsAndOthers, Motions,
    testing::Values(Row{{56, 56, 56, 56}, "forward"}, Row{{-56, -56, -56, -56}, "back"},
                    Row{{56, -56, 56, -56}, "turn right"}, Row{{-56, 56, -56, 56}, "turn left"},
                    Row{{0, 0, 0, 0}, "stopped"},
                    // Unwrapped speeds, a partial row and a lone motor are none of the teleop's rows.
                    Row{{-128, -128, -128, -128}, "other"}, Row{{56, 56, 56, 0}, "other"}, Row{{0, 0, 0, 1}, "other"},
                    Row{{-56, -56, 56, 56}, "other"}));

TEST(StatusLine, SaysPlainlyWhenNoCommandComes)
{
  const WireSpeeds up = {56, 56, 56, 56};
  EXPECT_EQ("/r1/set_motors: no commands yet (is tavik_teleop running?)",
            statusLine("/r1/set_motors", MonitorState{0, {0, 0, 0, 0}, 3.0, 0.0}));
  // Silence up to the limit is still a live stream; past it the teleop is gone.
  EXPECT_NE(std::string::npos, statusLine("/r1/set_motors", MonitorState{5, up, 0.5, 0.0}).find("forward"));
  EXPECT_EQ("/r1/set_motors: no commands for 0.6 s: the teleop is gone (last: forward)",
            statusLine("/r1/set_motors", MonitorState{5, up, 0.6, 0.0}));
}

}  // namespace
