// Whether keys came late over the link or were stamped by a clock out of step.
#include <gtest/gtest.h>

#include "decisions_fixture.h"
#include "vozevudu/decisions/key_delivery.h"

#include <cstddef>
#include <utility>
#include <vector>

namespace
{
using decisions_fixture::kStamp;

// the link by KeyDelivery. A cursor key is three bytes stamped a few microseconds apart; a held
// key repeats every 30 ms.
struct DeliveryCase
{
  const char* what;
  std::vector<std::pair<double, double>> keys;
  std::vector<bool> late;
};

TEST(KeyDelivery, KeysTheLinkHeldBackAreToldFromAClockOffset)
{
  const std::vector<DeliveryCase> cases = {
      {"a clock 0.7 s behind, a held key", {{0.0, 0.7}, {0.03, 0.73}, {0.06, 0.76}}, {false, false, false}},
      {"a clock 0.7 s behind, one key's bytes",
       {{0.0, 0.7}, {0.000004, 0.700004}, {0.000008, 0.700008}},
       {false, false, false}},
      {"one key alone, long after the one before", {{0.0, 0.001}, {5.0, 5.7}}, {false, false}},
      {"a held key's repeats after a 2 s loss: the first delayed, the others with it",
       {{0.0, 0.001}, {0.03, 2.0}, {0.030004, 2.000004}, {0.06, 2.0001}, {0.09, 2.0002}},
       {false, true, true, true, true}},
      {"keys on time again after the burst",
       {{0.0, 2.0}, {0.03, 2.0001}, {2.03, 2.031}, {2.06, 2.061}},
       {false, true, true, false}},
      {"a link that keeps its delay (20 ms each key)",
       {{0.0, 0.02}, {0.03, 0.05}, {0.06, 0.08}},
       {false, false, false}},
  };
  for (const DeliveryCase& c : cases)
  {
    vozevudu::KeyDelivery delivery;
    for (std::size_t i = 0; i < c.keys.size(); ++i)
    {
      const bool late =
          delivery.late(kStamp + ros::Duration(c.keys[i].first), kStamp + ros::Duration(c.keys[i].second));
      EXPECT_EQ(c.late[i], late) << c.what << ", key " << i;
    }
  }
}

}  // namespace
