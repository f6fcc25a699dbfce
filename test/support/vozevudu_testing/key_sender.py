"""Publishes keys to <name>/teleop_input (or another topic of that type: teleop_release) stamped by
this host's clock, as a keyboard node on this host would. Driven through standard input, one line per key: "<byte>"; answers "sent <stamp
seconds>" for each. Says "ready" once
tavik_teleop has connected. Runs as its own process (graph.KeySender starts it: python3 -m
vozevudu_testing.key_sender NAME [TOPIC]) so that its rospy joins the master of its environment
(ROS_MASTER_URI, ROS_IP or ROS_HOSTNAME)."""
import os
import sys
import types

from .graph import KeyPublisher, ros_client


def main(name, topic="teleop_input"):
    master = types.SimpleNamespace(
        uri=os.environ["ROS_MASTER_URI"],
        env={k: os.environ[k] for k in ("ROS_MASTER_URI", "ROS_IP", "ROS_HOSTNAME", "ROS_HOME") if k in os.environ},
    )
    keys = KeyPublisher(master, name, topic)
    keys.wait_connected(timeout=30)
    rospy = ros_client(master)
    print("ready", flush=True)
    for line in sys.stdin:
        stamp = rospy.Time.now()
        keys.send(int(line), stamp)
        print(f"sent {stamp.to_sec():.9f}", flush=True)
    keys.stop()


if __name__ == "__main__":
    main(*sys.argv[1:3])
