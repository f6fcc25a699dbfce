// When a node registers again with the master, and which publishers it keeps; no master.
#include <gtest/gtest.h>

#include "vozevudu/graph/master_rejoin.h"

#include <string>
#include <vector>

namespace
{
using vozevudu::decideRejoin;
using vozevudu::MasterView;
using vozevudu::RejoinState;
using vozevudu::RejoinStep;

// One row of the decision table: state and view go in, step is what must come out. The steps below
// are written as {{reachable, owed}, warn_gone, register_again}.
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
// Out of reach and with a registration owed, which is what goes_away below leaves behind.
const RejoinState kGone = {false, true};
const RejoinState kUpOwed = {true, true};  // answered, but the last registration failed

// The warning belongs to the change only: goes_away warns, stays_away no longer does. Whatever
// asks for a new registration leaves owed true, so retry_after_failure asks again even though the
// master lists the node. back_with_registry does so too, because kGone owes one. When the master
// lists another node, the debt is dropped and nothing is registered.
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

// The result starts with the first list and adds what only the second has: a:1 and b:2 give both,
// a:1 in both lists gives it once. The additional parentheses keep the commas inside the braces
// from splitting the macro's arguments.
TEST(PublishersToKeep, ConnectedOnesStayBesidesThoseTheMasterNames)
{
  using List = std::vector<std::string>;
  EXPECT_EQ((List{"http://a:1/", "http://b:2/"}), vozevudu::publishersToKeep({"http://a:1/"}, {"http://b:2/"}));
  EXPECT_EQ((List{"http://a:1/"}), vozevudu::publishersToKeep({"http://a:1/"}, {"http://a:1/"}));
  EXPECT_EQ((List{"http://b:2/"}), vozevudu::publishersToKeep({}, {"http://b:2/"}));
  EXPECT_EQ((List{}), vozevudu::publishersToKeep({}, {}));
}
}  // namespace
