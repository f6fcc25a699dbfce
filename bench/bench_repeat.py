"""A held key as desktops repeat it: tavik_teleop learning the key repeat (_learn_repeat:=true)
beside tavik_teleop with the fixed window, in one run. Figures only; nothing here passes or fails
on time. Run through make bench with BENCH_MODE=repeat (bench.py hands over).

Each pair is tavik_teleop_userinput under a pty of this script's and tavik_teleop at 100 commands a
second, as the launch file starts it, with a fast reader (raw TCPROS) of its commands: "learned"
under robot name bl, "fixed" under bx. Every hold is written to both keyboards at the same moments,
as a terminal sends it: ESC [ A at the press, again after the repeat delay, then once every repeat
interval, 2 s in all; then nothing (a terminal sends no key-up). For each row, one hold to learn
from, then BENCH_REPEAT_HOLDS (default 20) holds, each from idle after a pause of 0.3 to 0.6 s;
then BENCH_REPEAT_PRESSES (default 10) single presses (BENCH_REPEAT_ROWS="jitter link" measures only
the rows whose title holds one of the words). A third pair, "kept" under robot name bk, learns as
"learned" does, but its tavik_teleop is stopped and started again before each measured hold, on the
same ROS home: each of its holds is the first of a run that starts from the repeat the run before
kept (local rows only). Reported per pair:

- breaks per hold: zero commands the reader received between the hold's first drive command and
  its last write;
- release to zero: from the last write of a hold to the first zero command received, p50 / max;
- a single press's drive time: from the first drive command to the first zero, p50 / max;
- the longest gap between two repeats written, of all the row's holds: what the jitter made of
  the interval, and how late this script wrote.

Rows: the repeat of a quick setting and of GNOME and Windows, KDE, Xorg and a slow one; GNOME's
with each write up to 30 ms late (+-15 ms around its mean, in order, as keys typed over ssh reach
the keyboard node); and, with root and Debian's vde2 (as make bench-link), GNOME's in the robot
layout across a 2 Mbit/s link with 20 ms each way: the keyboard node on the laptop, tavik_teleop and
the reader on the robot (BENCH_REPEAT_LINK=0 leaves it out).

It also draws one hold over time, fixed against learned (plots.py, repeat.png), into BENCH_PLOTS.
"""
import json
import os
import random
import subprocess
import sys
import time

import measuring  # next to this file
from vozevudu_testing import link, netns
from vozevudu_testing.folders import temporary_folders_in
from vozevudu_testing.graph import Master, sending_to, wait_subscribed
from vozevudu_testing.keys import CURSOR, STOPPED, UP
from vozevudu_testing.processes import Process
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.workspace import BIN

HOLDS = int(os.environ.get("BENCH_REPEAT_HOLDS", "20"))
PRESSES = int(os.environ.get("BENCH_REPEAT_PRESSES", "10"))
WITH_LINK = os.environ.get("BENCH_REPEAT_LINK", "1") == "1"
# Only the rows whose title holds one of these words (default: every row).
ONLY = os.environ.get("BENCH_REPEAT_ROWS", "").split()
HOLD = 2.0  # seconds from the press to the last repeat
WAIT = 10.0
PORT = 11311
KINDS = {"fixed": ("bx", ("_rate:=100",)), "learned": ("bl", ("_rate:=100", "_learn_repeat:=true"))}
# Restarted before each measured hold (local rows only).
KEPT = ("bk", ("_rate:=100", "_learn_repeat:=true"))

# (what, delay s, interval s, jitter s: each write up to twice this late)
ROWS = [
    ("0.25 s / 33 ms (a quick setting)", 0.25, 0.033, 0.0),
    ("0.50 s / 33 ms (GNOME, Windows)", 0.50, 0.033, 0.0),
    ("0.60 s / 40 ms (KDE)", 0.60, 0.040, 0.0),
    ("0.66 s / 40 ms (Xorg)", 0.66, 0.040, 0.0),
    ("0.90 s / 100 ms", 0.90, 0.100, 0.0),
    ("0.94 s / 40 ms (near the longest the default window carries)", 0.94, 0.040, 0.0),
    ("1.00 s / 40 ms (Windows' longest, not carried)", 1.00, 0.040, 0.0),
    ("0.50 s / 33 ms, +-15 ms jitter (ssh)", 0.50, 0.033, 0.015),
]
LINK_ROW = ("0.50 s / 33 ms, robot layout, 2 Mbit/s 20 ms link", 0.50, 0.033, 0.0)
PICTURED = "0.66 s / 40 ms (Xorg)"  # the row whose first measured hold is drawn


def hold_times(delay, interval, jitter, rng):
    """Seconds after the press of each write of a hold, each up to 2 * jitter late, in order."""
    times = [0.0]
    t = delay
    while t <= HOLD + 1e-9:
        times.append(t)
        t += interval
    if jitter:
        late = []
        for t in times:
            late.append(max(late[-1] + 0.0005 if late else 0.0, t + rng.uniform(0.0, 2 * jitter)))
        times = late
    return times


def play(pairs, times):
    """Writes ESC [ A to every pair's keyboard at each time; the monotonic ns of each write."""
    start = measuring.now_ns()
    writes = []
    for t in times:
        wait = start + t * 1e9 - measuring.now_ns()
        if wait > 0:
            time.sleep(wait / 1e9)
        writes.append(measuring.now_ns())
        for pair in pairs:
            pair.input.write(CURSOR[UP])
    return writes


def stopped_after(consumer, mark, after_ns):
    """The monotonic ns of the first zero command from history mark on, received after after_ns."""

    def found():
        with consumer.lock:
            return next((c[0] for c in consumer.changes[mark:] if c[2] == STOPPED and c[0] > after_ns), None)

    return wait_for(found, WAIT, "the zero command")


def measure_hold(pairs, times):
    """One hold on every pair: {kind: (breaks, release to zero ms, changes)}, and the writes."""
    marks = {kind: pair.consumer.mark() for kind, pair in pairs.items()}
    writes = play(pairs.values(), times)
    released = writes[-1]
    result = {}
    for kind, pair in pairs.items():
        consumer = pair.consumer
        moving = consumer.change_after(marks[kind], UP, WAIT)
        if moving is None:
            raise RuntimeError(f"{kind} never drove")
        stop = stopped_after(consumer, marks[kind], released)
        with consumer.lock:
            changes = consumer.changes[marks[kind] :]
        breaks = sum(1 for mono, _, speeds in changes if speeds == STOPPED and moving[1][0] < mono <= released)
        result[kind] = (breaks, (stop - released) / 1e6, [(mono, list(speeds)) for mono, _, speeds in changes])
    return result, writes


def measure_press(pairs):
    """One ESC [ A from idle on every pair: {kind: drive time ms}."""
    marks = {kind: pair.consumer.mark() for kind, pair in pairs.items()}
    play(pairs.values(), [0.0])
    drives = {}
    for kind, pair in pairs.items():
        moving = pair.consumer.change_after(marks[kind], UP, WAIT)
        if moving is None:
            raise RuntimeError(f"{kind} never drove")
        drives[kind] = (stopped_after(pair.consumer, marks[kind], moving[1][0]) - moving[1][0]) / 1e6
    return drives


def idle(pairs):
    for pair in pairs.values():
        wait_for(lambda: pair.consumer.latest() in (None, STOPPED), WAIT, f"{pair.name} to be idle")


def restart(pair):
    """Stops the pair's tavik_teleop, which keeps what it learned on its way out, and starts it again
    under the same name and ROS home: the next run."""
    topic = f"/{pair.name}/teleop_input"
    input_uri = pair.master.lookup_node(f"/{pair.name}_tavik_teleop_userinput")
    before = sending_to(input_uri, topic, pair.command_node)
    pair.detach()
    pair.command.stop()
    pair.command = Process(pair.master, BIN / "tavik_teleop", pair.name, *KEPT[1])
    wait_subscribed(input_uri, topic, pair.command_node, 30, besides=before)
    pair.attach("raw")


def measure_row(pairs, row, rng, picture=None):
    """The learning hold, HOLDS holds and PRESSES presses on the pairs (attached): the row's figures."""
    what, delay, interval, jitter = row
    print(f"# {what}: 1 + {HOLDS} holds, {PRESSES} presses", file=sys.stderr, flush=True)
    figures = {kind: {"breaks": [], "release": [], "press": [], "learning_breaks": 0, "gap": 0.0} for kind in pairs}
    for number in range(HOLDS + 1):
        if number and "kept" in pairs:
            restart(pairs["kept"])
        idle(pairs)
        time.sleep(rng.uniform(0.3, 0.6))
        result, writes = measure_hold(pairs, hold_times(delay, interval, jitter, rng))
        # The longest gap between two writes of the hold: the jitter's, and this script's own lateness.
        longest = max((b - a for a, b in zip(writes[1:], writes[2:])), default=0) / 1e6
        for kind, (breaks, release, _) in result.items():
            figures[kind]["gap"] = max(figures[kind]["gap"], longest)
            if number == 0:
                figures[kind]["learning_breaks"] = breaks
            else:
                figures[kind]["breaks"].append(breaks)
                figures[kind]["release"].append(release)
        if number == 1 and picture is not None:
            picture.update(
                row=what,
                writes_ns=writes,
                released_ns=writes[-1],
                traces={kind: changes for kind, (_, _, changes) in result.items()},
            )
    for _ in range(PRESSES):
        idle(pairs)
        time.sleep(rng.uniform(0.3, 0.6))
        for kind, drive in measure_press(pairs).items():
            figures[kind]["press"].append(drive)
    return figures


def local_pairs(master):
    return {
        kind: measuring.Pair(
            master,
            name,
            BIN / "tavik_teleop_userinput",
            BIN / "tavik_teleop",
            f"/{name}_tavik_teleop_userinput",
            f"/{name}_tavik_teleop",
            args,
        )
        for kind, (name, args) in {**KINDS, "kept": KEPT}.items()
    }


class RobotPair(measuring.Pair):
    """A pair with its keyboard node on the laptop and tavik_teleop on the robot (this namespace)."""

    def __init__(self, master, name, args, laptop, robot):
        self.name = name
        self.master = master
        self.command = robot.start(master, BIN / "tavik_teleop", name, *args)
        self.input = laptop.start(master, BIN / "tavik_teleop_userinput", name, tty=True)
        self.command_node = f"/{name}_tavik_teleop"
        self.consumer = None
        try:
            input_node = f"/{name}_tavik_teleop_userinput"
            wait_for(lambda: input_node in master.publishers(f"/{name}/teleop_input"), 30, "the key publication")
            self.wait_linked(input_node, 30)
        except BaseException:
            self.stop()
            raise


def run_rows(pairs, rows, seed, picture=None):
    rng = random.Random(seed)
    for pair in pairs.values():
        pair.attach("raw")
    try:
        return [(row[0], measure_row(pairs, row, rng, picture if row[0] == PICTURED else None)) for row in rows]
    finally:
        for pair in pairs.values():
            pair.detach()


def measure_link(config):
    """Runs inside the robot's namespace: the link row, printed as JSON."""
    robot = measuring.Place(None, config["robot"])
    laptop = measuring.Place(config["laptop_ns"], config["laptop"])
    master = Master(port=PORT)
    master.uri = f"http://{robot.address}:{PORT}/"
    master.env.update(ROS_MASTER_URI=master.uri, ROS_IP=robot.address)
    master.start()
    pairs = {}
    try:
        for kind, (name, args) in KINDS.items():
            pairs[kind] = RobotPair(master, name, args, laptop, robot)
        rows = run_rows(pairs, [LINK_ROW], 2)
    finally:
        for pair in pairs.values():
            pair.stop()
        master.stop()
    print(json.dumps(rows))
    return 0


def link_rows():
    """The link row, measured in a child in the robot's namespace; [] with the reason when it cannot be."""
    reason = link.unavailable()
    if reason:
        print(f"# the link row is not measured: {reason}", file=sys.stderr, flush=True)
        return []
    network = netns.Network(["robot", "laptop"])
    with network:
        link.Link(network, "laptop", 2, 20)
        config = {
            "robot": network["robot"].address,
            "laptop": network["laptop"].address,
            "laptop_ns": network["laptop"].ns,
        }
        child = network["robot"].start(
            "/usr/bin/python3",
            __file__,
            "link",
            json.dumps(config),
            stdout=subprocess.PIPE,
            stderr=sys.stderr,
            env={"PATH": "/usr/bin:/bin:" + os.environ.get("PATH", "")},
        )
        out, _ = child.proc.communicate()
        if child.proc.returncode != 0:
            raise RuntimeError(f"the link row ended with status {child.proc.returncode}")
    leftovers = network.leftovers()
    if leftovers:
        raise RuntimeError(f"namespaces left behind: {leftovers}")
    return [tuple(row) for row in json.loads(out.strip().splitlines()[-1])]


def report(rows):
    print(f"machine: {measuring.about()}")
    print(
        f"holds: 1 to learn from, then {HOLDS} of 2 s per row, from idle; {PRESSES} single presses; tavik_teleop at "
        "100 commands a second, fast reader; times in ms, p50 / max\n"
    )
    print(
        "| repeat delay / interval | window | breaks in the learning hold | breaks per hold (total) "
        "| release to zero | single press drives | longest gap between repeats written |"
    )
    print("|---|---|---|---|---|---|---|")
    for what, figures in rows:
        for kind in ("fixed", "learned", "kept"):
            if kind not in figures:
                continue
            f = figures[kind]
            window = {"fixed": "fixed 0.5 s", "learned": "learned", "kept": "kept: each hold a run's first"}[kind]
            per_hold = max(f["breaks"]) if f["breaks"] else 0
            print(
                f"| {what} | {window} | {f['learning_breaks']} | {per_hold} ({sum(f['breaks'])}) "
                f"| {measuring.p50_max(f['release'])} | {measuring.p50_max(f['press'])} | {f['gap']:.0f} |"
            )


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "link":
        return measure_link(json.loads(sys.argv[2]))
    master = Master().start()
    pairs = {}
    picture = {}
    try:
        pairs = local_pairs(master)
        rows = run_rows(pairs, [row for row in ROWS if not ONLY or any(word in row[0] for word in ONLY)], 1, picture)
    finally:
        for pair in pairs.values():
            pair.stop()
        master.stop()
    if WITH_LINK and (not ONLY or any(word in LINK_ROW[0] for word in ONLY)):
        rows += link_rows()
    report(rows)
    data = {"about": measuring.about(), "repeat": {"rows": rows, "hold": picture}}
    measuring.write_plots(data)
    return 0


if __name__ == "__main__":
    with temporary_folders_in():
        status = main()
    sys.exit(status)
