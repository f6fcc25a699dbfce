// The drive loop's decision from the newest key and the clock, and the command's wire form, without a
// master or a clock.
#include <gtest/gtest.h>

#include "decisions_fixture.h"
#include "vozevudu/decisions/drive.h"

#include <limits>
#include <string>

namespace
{
using decisions_fixture::kStamp;
using decisions_fixture::kStopped;
using decisions_fixture::kUp;
using vozevudu::decideDrive;
using vozevudu::DriveDecision;
using vozevudu::DriveSpeeds;
using vozevudu::Situation;

struct KeyRow
{
  char key;
  DriveSpeeds speeds;
};

class KeyTable : public testing::TestWithParam<KeyRow>
{
};

// The bytes each row goes out as: test_messages.cpp (Commands).
TEST_P(KeyTable, CursorKeyDrivesItsRow)
{
  const KeyRow& row = GetParam();
  const DriveDecision d = decideDrive(row.key, kStamp, kStamp, kStopped);
  EXPECT_EQ(Situation::driving, d.situation);
  EXPECT_TRUE(d.speeds == row.speeds);
  EXPECT_FALSE(d.log_stop);
}

INSTANTIATE_TEST_SUITE_P(CursorKeys, KeyTable,
                         testing::Values(KeyRow{'A', {-200, -200, -200, -200}}, KeyRow{'B', {200, 200, 200, 200}},
                                         KeyRow{'C', {-200, 200, -200, 200}}, KeyRow{'D', {200, -200, 200, -200}}),
                         [](const testing::TestParamInfo<KeyRow>& info) { return std::string(1, info.param.key); });

TEST(DriveDecision, OtherBytesHoldTheSpeedsWithoutCommanding)
{
  for (const char key : {'a', ' ', '\x1b', '[', 'E', '\0', '\xe9'})
  {
    const DriveDecision d = decideDrive(key, kStamp, kStamp + ros::Duration(0.1), kUp);
    EXPECT_EQ(Situation::holding, d.situation) << int(key);
    EXPECT_TRUE(d.speeds == kUp);
    EXPECT_FALSE(d.log_stop);
  }
}

TEST(DriveDecision, WindowIsStrictAtHalfASecond)
{
  const ros::Time last_ns = kStamp + ros::Duration(0, 499999999);
  EXPECT_EQ(Situation::driving, decideDrive('A', kStamp, last_ns, kStopped).situation);
  EXPECT_EQ(Situation::idle, decideDrive('A', kStamp, kStamp + ros::Duration(0.5), kUp).situation);
  EXPECT_EQ(Situation::idle, decideDrive('A', kStamp, kStamp + ros::Duration(7.0), kUp).situation);
}

TEST(DriveDecision, StopIsLoggedOnlyWhenSpeedsWereNotZero)
{
  const ros::Time late = kStamp + ros::Duration(1.0);
  const DriveDecision first = decideDrive('A', kStamp, late, kUp);
  EXPECT_EQ(Situation::idle, first.situation);
  EXPECT_TRUE(first.speeds == kStopped);
  EXPECT_TRUE(first.log_stop);

  const DriveDecision later = decideDrive('A', kStamp, late, first.speeds);
  EXPECT_TRUE(later.speeds == kStopped);
  EXPECT_FALSE(later.log_stop);

  // No key ever: last_time zero, clock far past the epoch.
  EXPECT_FALSE(decideDrive(0, ros::Time(0, 0), kStamp, kStopped).log_stop);
}

TEST(DriveDecision, StampAtTheEndOfTimeDoesNotOverflow)
{
  // A window that starts after now belongs to a clock that has since gone back: it does not count,
  // and has no time left, however far back (a ros::Duration holds less than 2^31 s).
  const ros::Time end_of_time(std::numeric_limits<uint32_t>::max(), 999999999);
  EXPECT_EQ(Situation::idle, decideDrive('B', end_of_time, kStamp, kStopped).situation);
  EXPECT_EQ(ros::Duration(0, 0), vozevudu::keyTimeLeft(end_of_time, ros::Time(0, 0)));
  EXPECT_EQ(Situation::idle, decideDrive('B', ros::Time(0, 0), end_of_time, kUp).situation);
}

TEST(WireSpeed, TakesTheLowEightBits)
{
  // {speed, on the wire}: +-200 go out as -+56, which the robot's firmware expects.
  const int cases[][2] = {{200, -56}, {-200, 56}, {0, 0}, {127, 127}, {128, -128}, {-129, 127}, {255, -1}, {263, 7}};
  for (const auto& c : cases)
    EXPECT_EQ(c[1], vozevudu::wire_speed(c[0])) << c[0];
}

}  // namespace
