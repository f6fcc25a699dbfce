// When a node registers again with the master, and how it reads the master's address; no master.
#include <gtest/gtest.h>

#include "master_rejoin.h"

#include <string>
#include <vector>

namespace
{
using vozevudu::decideRejoin;
using vozevudu::MasterView;
using vozevudu::RejoinState;
using vozevudu::RejoinStep;

struct RejoinCase
{
  const char* what;
  RejoinState state;
  MasterView view;
  RejoinStep step;
};

class Rejoin : public testing::TestWithParam<RejoinCase>
{
};

TEST_P(Rejoin, StepFollowsWhatTheMasterSays)
{
  const RejoinCase& c = GetParam();
  const RejoinStep step = decideRejoin(c.state, c.view);
  EXPECT_EQ(c.step.next.reachable, step.next.reachable);
  EXPECT_EQ(c.step.next.owed, step.next.owed);
  EXPECT_EQ(c.step.warn_gone, step.warn_gone);
  EXPECT_EQ(c.step.register_again, step.register_again);
}

const RejoinState kUp = vozevudu::kJustRegistered;
const RejoinState kGone = {false, true};
const RejoinState kUpOwed = {true, true};  // answered, but the last registration failed

INSTANTIATE_TEST_SUITE_P(
    Checks, Rejoin,
    testing::Values(
        RejoinCase{"listed", kUp, MasterView::lists_this_node, {{true, false}, false, false}},
        RejoinCase{"goes_away", kUp, MasterView::unreachable, {{false, true}, true, false}},
        RejoinCase{"stays_away", kGone, MasterView::unreachable, {{false, true}, false, false}},
        RejoinCase{"new_master", kGone, MasterView::lacks_this_node, {{true, true}, false, true}},
        RejoinCase{"restart_between_checks", kUp, MasterView::lacks_this_node, {{true, true}, false, true}},
        RejoinCase{"back_with_registry", kGone, MasterView::lists_this_node, {{true, true}, false, true}},
        RejoinCase{"retry_after_failure", kUpOwed, MasterView::lists_this_node, {{true, true}, false, true}},
        RejoinCase{"replaced", kUp, MasterView::lists_another_node, {{true, false}, false, false}},
        RejoinCase{"replaced_while_away", kGone, MasterView::lists_another_node, {{true, false}, false, false}}),
    [](const testing::TestParamInfo<RejoinCase>& info) { return std::string(info.param.what); });

struct UriCase
{
  const char* uri;
  bool ok;
  const char* host;
  int port;
};

TEST(MasterUri, HostAndPortOrRefused)
{
  const UriCase cases[] = {
      {"http://localhost:11311/", true, "localhost", 11311},
      {"http://127.0.0.1:40123", true, "127.0.0.1", 40123},
      {"http://robot-7.lan:1/path", true, "robot-7.lan", 1},
      {"http://[::1]:11311/", true, "::1", 11311},
      {"http://localhost/", false, "", 0},
      {"http://localhost:/", false, "", 0},
      {"http://localhost:0/", false, "", 0},
      {"http://localhost:65536/", false, "", 0},
      {"http://localhost:11a11/", false, "", 0},
      {"http://:11311/", false, "", 0},
      {"https://localhost:11311/", false, "", 0},
      {"localhost:11311", false, "", 0},
      {"http://[::1/", false, "", 0},
  };
  for (const UriCase& c : cases)
  {
    std::string host;
    int port = 0;
    EXPECT_EQ(c.ok, vozevudu::splitHttpUri(c.uri, host, port)) << c.uri;
    if (c.ok)
    {
      EXPECT_EQ(c.host, host) << c.uri;
      EXPECT_EQ(c.port, port) << c.uri;
    }
  }
}

TEST(PublishersToKeep, ConnectedOnesStayBesidesThoseTheMasterNames)
{
  using List = std::vector<std::string>;
  EXPECT_EQ((List{"http://a:1/", "http://b:2/"}), vozevudu::publishersToKeep({"http://a:1/"}, {"http://b:2/"}));
  EXPECT_EQ((List{"http://a:1/"}), vozevudu::publishersToKeep({"http://a:1/"}, {"http://a:1/"}));
  EXPECT_EQ((List{"http://b:2/"}), vozevudu::publishersToKeep({}, {"http://b:2/"}));
  EXPECT_EQ((List{}), vozevudu::publishersToKeep({}, {}));
}
}  // namespace
