"""A key release, as a keyboard node whose terminal reports releases sends it, to the zero command.
Figures only; nothing here passes or fails on time. Run through make bench with BENCH_MODE=release
(bench.py hands over).

tavik_teleop at 100 commands a second, learning the key repeat, as the launch file starts it
(robot name brel), with a fast reader (raw TCPROS, bench_consumer) of its commands. This script
plays the keyboard node's side with rospy: a press of Up (ESC, '[', 'A' on brel/teleop_input,
stamped now), the drive command awaited, a hold of 0.05 to 0.3 s (no repeat), then the release ('A'
on brel/teleop_release, stamped now). BENCH_PRESSES (default 100) such presses. Reported: from the
release's publish to the first zero command the reader received, p50 / p90 / p99 / max, in ms: the
release's way to tavik_teleop, its pass, and the zero's way to the reader. Then the same for the
keyboard node killed while a key counts: a rospy publisher of the releases in a process of its own,
SIGKILLed, to the zero (BENCH_RELEASE_KILLS, default 20).
"""
import os
import random
import signal
import sys
import time

import measuring  # next to this file
from vozevudu_testing.graph import KeyPublisher, KeySender, Master, ros_client
from vozevudu_testing.keys import STOPPED, UP
from vozevudu_testing.processes import Process
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.workspace import BIN

PRESSES = int(os.environ.get("BENCH_PRESSES", "100"))
KILLS = int(os.environ.get("BENCH_RELEASE_KILLS", "20"))
NAME = "brel"


def stopped_after(consumer, mark, after_ns):
    def found():
        with consumer.lock:
            return next((c[0] for c in consumer.changes[mark:] if c[2] == STOPPED and c[0] > after_ns), None)

    return wait_for(found, measuring.WAIT, "the zero command")


def press(keys, rospy, consumer):
    """ESC [ A stamped now; waits for the drive command."""
    mark = consumer.mark()
    stamp = rospy.Time.now()
    for key in (0x1B, b"[", b"A"):
        keys.send(key, stamp)
    if consumer.change_after(mark, UP) is None:
        raise RuntimeError("the press never drove")


def idle(consumer):
    wait_for(lambda: consumer.latest() in (None, STOPPED), measuring.WAIT, "idle")


def row(title, values):
    p50, p90, p99, top = measuring.percentiles(values)
    print(
        f"| {title} | {len(values)} | {measuring.fmt(p50)} | {measuring.fmt(p90)} | {measuring.fmt(p99)} | "
        f"{measuring.fmt(top)} |"
    )


def main():
    rng = random.Random(1)
    master = Master().start()
    teleop = consumer = keys = releases = None
    try:
        teleop = Process(master, BIN / "tavik_teleop", NAME, "_rate:=100", "_learn_repeat:=true")
        wait_for(lambda: f"/{NAME}_tavik_teleop" in master.nodes(), 15, "tavik_teleop")
        consumer = measuring.Consumer(master, "raw", f"/{NAME}/set_motors", f"/{NAME}_tavik_teleop")
        consumer.ready.wait(15)
        rospy = ros_client(master)
        keys = KeyPublisher(master, NAME)
        keys.wait_connected()
        releases = KeyPublisher(master, NAME, "teleop_release")
        releases.wait_connected()
        idle(consumer)

        release_to_zero = []
        for _ in range(PRESSES):
            idle(consumer)
            time.sleep(rng.uniform(0.05, 0.15))
            press(keys, rospy, consumer)
            time.sleep(rng.uniform(0.05, 0.3))
            mark = consumer.mark()
            sent = measuring.now_ns()
            releases.send(b"A", rospy.Time.now())
            release_to_zero.append((stopped_after(consumer, mark, sent) - sent) / 1e6)
        releases.stop()

        kill_to_zero = []
        for _ in range(KILLS):
            sender = KeySender(master, NAME, topic="teleop_release").wait_ready()
            (node,) = master.publishers(f"/{NAME}/teleop_release")
            uri = master.lookup_node(node)
            try:
                idle(consumer)
                time.sleep(0.3)
                press(keys, rospy, consumer)
                time.sleep(rng.uniform(0.05, 0.3))
                mark = consumer.mark()
                killed = measuring.now_ns()
                sender.process.send_signal(signal.SIGKILL)
                kill_to_zero.append((stopped_after(consumer, mark, killed) - killed) / 1e6)
            finally:
                sender.stop()
                master.api().unregisterPublisher(node, f"/{NAME}/teleop_release", uri)

        print(measuring.about())
        print("tavik_teleop at 100 commands a second, learning the key repeat; a fast reader (raw TCPROS)")
        print()
        print("| to the zero command (ms) | n | p50 | p90 | p99 | max |")
        print("|---|---|---|---|---|---|")
        row("from a release's publish", release_to_zero)
        row("from the SIGKILL of the releases' publisher", kill_to_zero)
    finally:
        for part in (keys, consumer, teleop):
            if part:
                part.stop()
        master.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
