"""A motor driver as many robots have one: a rospy node that subscribes to <name>/set_motors with
no queue_size (rospy's queue is then unbounded) and does a little work per command, as a serial write
to the motor controller would. Run as a process of its own (RospyDriver starts it:
python3 -m vozevudu_testing.rospy_driver NAME WORK_US PUBLISHERS [QUEUE_SIZE]).

It says "ready" once PUBLISHERS publishers are connected, then one line each time the speeds it
handles change: "<CLOCK_MONOTONIC seconds> fl,fr,bl,br <publisher>", and at its end (SIGTERM or
SIGINT) "handled <count>"."""
import os
import signal
import sys
import threading
import time

from .processes import Process
from .waiting import wait_for
from .workspace import with_support_on_path


class RospyDriver:
    """The driver above in a process of its own, on the graph of where (a Master)."""

    def __init__(self, where, name, work_us=200, publishers=1, queue_size=None):
        args = [name, work_us, publishers] + ([queue_size] if queue_size is not None else [])
        self.process = Process(
            where,
            "/usr/bin/python3",
            "-m",
            "vozevudu_testing.rospy_driver",
            *args,
            env=with_support_on_path(where.env),
            stop_signal=signal.SIGTERM,
        )

    def wait_ready(self, timeout=30.0):
        """self once the driver is ready; a driver that does not get ready in time is stopped, since the
        caller gets no driver to stop."""
        try:
            wait_for(lambda: "ready" in self.process.stdout(), timeout, f"the rospy driver; see {self.process.err_path}")
        except BaseException:
            self.stop()
            raise
        return self

    def changes(self):
        """[(monotonic seconds, (fl, fr, bl, br), publisher)] for each change of the speeds handled."""
        found = []
        for line in self.process.stdout().splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[0][0].isdigit():
                found.append((float(parts[0]), tuple(int(s) for s in parts[1].split(",")), parts[2]))
        return found

    def stop(self):
        return self.process.stop()


def main(name, work_us, publishers, queue_size=None):
    import rospy
    from motors.msg import set_motors

    rospy.init_node(f"{name}_rospy_driver", disable_signals=True)
    work = int(work_us) * 1e-6
    state = {"speeds": None, "handled": 0}
    lock = threading.Lock()

    def on_command(msg):
        end = time.perf_counter() + work
        while time.perf_counter() < end:
            pass
        speeds = (msg.fl_speed, msg.fr_speed, msg.bl_speed, msg.br_speed)
        with lock:
            state["handled"] += 1
            if speeds != state["speeds"]:
                state["speeds"] = speeds
                publisher = msg._connection_header.get("callerid", "?")
                print(f"{time.monotonic():.6f} {','.join(map(str, speeds))} {publisher}", flush=True)

    kwargs = {} if queue_size is None else {"queue_size": int(queue_size)}
    sub = rospy.Subscriber(f"/{name}/set_motors", set_motors, on_command, **kwargs)
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    while not stop.is_set() and sub.get_num_connections() < int(publishers):
        stop.wait(0.05)
    print("ready", flush=True)
    stop.wait()
    with lock:
        print(f"handled {state['handled']}", flush=True)
    rospy.signal_shutdown("done")
    os._exit(0)


if __name__ == "__main__":
    main(*sys.argv[1:])
