// How the nodes learn that they are asked to stop, in place of roscpp's own handling, which shuts a
// node's publications down at once and so leaves no moment to send a last command.
#ifndef VOZEVUDU_GRAPH_STOP_REQUEST_H
#define VOZEVUDU_GRAPH_STOP_REQUEST_H

#include <initializer_list>

namespace ros
{
class CallbackQueueInterface;
}

namespace vozevudu
{
// Each of these signals marks a stop instead of its default action (or roscpp's handler).
void catchStopSignals(std::initializer_list<int> signals);

// Once the node has done what a stop needs, each of these signals ends it at once, with status 0 as an
// orderly stop does, also while roscpp's own shutdown waits for a master that does not answer.
void endOnStopSignals(std::initializer_list<int> signals);

// The node's XML-RPC shutdown (`rosnode kill`, and the master when a node of the same name replaces
// this one) marks a stop instead of shutting roscpp down. Call it once the node has started, after
// its first NodeHandle: roscpp binds its own shutdown then.
void catchShutdownCalls();

// True once a stop was asked for in one of these ways, or roscpp is shutting down by itself.
bool stopRequested();

// While queue is set, a stop asked for by a signal or the XML-RPC shutdown also wakes a wait on that
// queue (CallbackQueue::callAvailable with a timeout), at once: a loop may then wait as long as it
// likes. nullptr ends it; set it back to nullptr before the queue goes. roscpp ends a wait on its
// own queues when it shuts down by itself.
void wakeOnStop(ros::CallbackQueueInterface* queue);

}  // namespace vozevudu

#endif  // VOZEVUDU_GRAPH_STOP_REQUEST_H
