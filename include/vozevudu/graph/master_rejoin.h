// Joins a restarted master by itself: a node that owns a MasterRejoin registers its publications and
// subscriptions again when the master comes back with an empty registry, and its subscriptions
// connect to the publishers the new master names.
#ifndef VOZEVUDU_GRAPH_MASTER_REJOIN_H
#define VOZEVUDU_GRAPH_MASTER_REJOIN_H

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vozevudu
{
// What the master says of this node when asked by name (lookupNode).
enum class MasterView
{
  unreachable,         // no answer in time
  lists_this_node,     // under this node's own XML-RPC address
  lists_another_node,  // a node of the same name replaced this one: the master shuts this one down
  lacks_this_node      // a new master, or one that lost its registry
};

struct RejoinState
{
  bool reachable;  // the master answered the last check
  bool owed;       // a registration is due and has not succeeded yet
};

struct RejoinStep
{
  RejoinState next;
  bool warn_gone;       // the master has just stopped answering: say so once
  bool register_again;  // register every topic of the node now
};

// The state the check starts in: the node has just registered with the master.
const RejoinState kJustRegistered = {true, false};

// One check's decision. After an outage the node registers again even when the master still lists
// it, since publishers that came and went meanwhile could not be announced to its subscriptions.
// A node listed under another address has been replaced and never registers again.
RejoinStep decideRejoin(RejoinState state, MasterView view);

// The publishers to give a subscription: those the master names, and those it is connected to
// already (the master may not know them yet, and a publisher left out of the list is dropped).
std::vector<std::string> publishersToKeep(std::vector<std::string> named, const std::vector<std::string>& connected);

// Checks the master about once a second on a thread of its own, and registers the node again when
// decideRejoin says so. Construct it after ros::init, once the node's topics are set up.
class MasterRejoin
{
public:
  MasterRejoin();

  // Ends the check (see stop()).
  ~MasterRejoin();

  // Ends the check: at once while it waits or asks the master whether it is there, within
  // kStopWait while a registration call is under way (the thread is then left to end by itself, and
  // makes no further roscpp call). Safe to call more than once.
  void stop();

  MasterRejoin(const MasterRejoin&) = delete;
  MasterRejoin& operator=(const MasterRejoin&) = delete;

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};
}  // namespace vozevudu

#endif  // VOZEVUDU_GRAPH_MASTER_REJOIN_H
