"""BENCH_MODE=stop: each way out of make run and make keys as a person meets it, with Up held.

make -s run (or keys) in a tmux window of its own (vozevudu_testing.window.MakeWindow); a fast
reader of the commands (bench_consumer, raw TCPROS) on NAME/set_motors of NAME_tavik_teleop; Up
typed every 30 ms until the reader sees forward; then the way out: Ctrl-C typed into the window
(tmux send-keys, its own few ms included), SIGTERM or SIGHUP to the script's process or to make's,
or SIGKILL to the script's.
Up goes on being typed for 0.2 s after it, as a person's finger is still on the key. For each try:

- to zero: from just before the signal (or the send-keys call) to the reader's first zero;
- to the prompt: from the same moment to the end of make (the shell's prompt comes next);
- the terminal as found: stty -g after make equal to before it (after SIGKILL, which make reports at
  once, within 3 s: the terminal keeper puts it back).

make run starts a private master of its own; make keys drives a tavik_teleop on a master of this
benchmark's (learning the key repeat, as the launch file starts it), where the robot stops by its
window after the last key: there is no word from the keyboard node that the keys have ended.
BENCH_STOP_TRIES (default 5) tries of each way. Reports figures only.
"""
import os
import signal
import sys
import threading
import time
import types

from vozevudu_testing.graph import Master, free_port
from vozevudu_testing.keys import STOPPED, UP
from vozevudu_testing.processes import Process, alive, process_stat
from vozevudu_testing.terminal import HeldKey
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.window import START_TIMEOUT, MakeWindow, status_row_or_none, window_env
from vozevudu_testing.workspace import WS

from measuring import Consumer, about, fmt, now_ns, percentiles  # next to this file

TRIES = int(os.environ.get("BENCH_STOP_TRIES", "5"))
TYPED_AFTER = 0.2  # seconds Up is still typed after the way out
WAYS = [
    ("Ctrl-C", None, None),
    ("SIGTERM to the script", "script", signal.SIGTERM),
    ("SIGHUP to the script", "script", signal.SIGHUP),
    ("SIGTERM to make", "make", signal.SIGTERM),
    ("SIGHUP to make", "make", signal.SIGHUP),
    ("SIGKILL to the script", "script", signal.SIGKILL),
]


def one_stop(route, name, way, env, robot):
    """One try: (ms to zero or None, ms to the prompt or None, the terminal as found)."""
    _, whom, sig = way
    window = MakeWindow(route, name, window_env(env))
    consumer = held = None
    try:
        wait_for(lambda: status_row_or_none(window, name), START_TIMEOUT, "the status line")
        wait_for(lambda: "| guard" in status_row_or_none(window, name), 20, "the guard on the status line")
        consumer = Consumer(robot, "raw", f"/{name}/set_motors", f"/{name}_tavik_teleop")
        wait_for(consumer.ready.is_set, 20, "the reader")
        script = window.script_pid(route)
        make = int(process_stat(script)[1])
        held = HeldKey(type_key=lambda: window.keys("Up"))
        assert consumer.change_after(0, UP, 20), "Up never reached the robot"
        time.sleep(0.3)  # a hold, not a first press
        mark = consumer.mark()
        ended = []

        def watch_make():
            deadline = time.monotonic() + 30
            while alive(make) and time.monotonic() < deadline:
                time.sleep(0.001)
            if not alive(make):
                ended.append(now_ns())

        watcher = threading.Thread(target=watch_make, daemon=True)
        start = now_ns()
        watcher.start()
        if whom is None:
            window.keys("C-c")
        else:
            os.kill(script if whom == "script" else make, sig)
        time.sleep(TYPED_AFTER)
        held.release()
        zero = consumer.change_after(mark, STOPPED, 5)
        watcher.join(35)
        prompt = (ended[0] - start) / 1e6 if ended else None
        window.wait_exit(10)
        before = window.settings("before")
        found = window.settings("after") == before
        if sig == signal.SIGKILL:
            # make ends at once; the terminal keeper puts the terminal back a moment later.
            try:
                found = bool(wait_for(lambda: window.stty() == before, 3, "the terminal as found"))
            except AssertionError:
                found = False
        return ((zero[1][0] - start) / 1e6 if zero else None), prompt, found
    finally:
        if held:
            held.release()
        if consumer:
            consumer.stop()
        window.close()


def summary(values):
    got = [v for v in values if v is not None]
    if not got:
        return "- | - | -"
    p = percentiles(got)
    return f"{fmt(p[0], 0)} | {fmt(p[3], 0)} | {len(got)}/{len(values)}"


def main():
    rows = []
    teleop = master = None
    try:
        for route in ("run", "keys"):
            env = dict(os.environ, VOZEVUDU_WS=str(WS), ROS_IP="127.0.0.1")
            if route == "run":
                env["ROS_MASTER_URI"] = f"http://127.0.0.1:{free_port()}"
            else:
                master = Master().start()
                env.update(master.env)
                teleop = Process(master, "tavik_teleop", "bs", "_learn_repeat:=true", "_rate:=100")
                guard = Process(master, "motor_guard", "bs")
            for way in WAYS:
                zeros, prompts, found = [], [], []
                for attempt in range(TRIES):
                    print(f"# make {route}: {way[0]}, try {attempt + 1}", file=sys.stderr, flush=True)
                    if route == "run":
                        env["ROS_MASTER_URI"] = f"http://127.0.0.1:{free_port()}"
                    robot = types.SimpleNamespace(env=env)
                    zero, prompt, same = one_stop(route, "bs", way, env, robot)
                    zeros.append(zero)
                    prompts.append(prompt)
                    found.append(same)
                rows.append((route, way[0], zeros, prompts, found))
            if teleop:
                teleop.stop()
                guard.stop()
                teleop = None
    finally:
        if teleop:
            teleop.stop()
            guard.stop()
        if master:
            master.stop()
    print(about())
    print(f"tries: {TRIES} of each way, Up typed every 30 ms until {TYPED_AFTER} s after it; figures in ms\n")
    print("| route | way out | to zero p50 | max | n | to the prompt p50 | max | n | terminal as found |")
    print("|---|---|---|---|---|---|---|---|---|")
    for route, way, zeros, prompts, found in rows:
        print(f"| make {route} | {way} | {summary(zeros)} | {summary(prompts)} | {sum(found)}/{len(found)} |")


if __name__ == "__main__":
    main()
