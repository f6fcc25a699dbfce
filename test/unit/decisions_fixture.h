// What the decisions' tests share: a stamp far from zero, and the speeds they compare with.
#ifndef VOZEVUDU_TEST_UNIT_DECISIONS_FIXTURE_H
#define VOZEVUDU_TEST_UNIT_DECISIONS_FIXTURE_H

#include "vozevudu/decisions/drive.h"

#include <ros/time.h>

namespace decisions_fixture
{
const ros::Time kStamp(1700000000, 250000000);
const vozevudu::DriveSpeeds kStopped = {0, 0, 0, 0};
const vozevudu::DriveSpeeds kUp = {-200, -200, -200, -200};
}  // namespace decisions_fixture

#endif  // VOZEVUDU_TEST_UNIT_DECISIONS_FIXTURE_H
