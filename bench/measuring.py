"""What the benchmarks share: the programs they measure and how, and where the figures go.

- A Pair: a keyboard hop under a pty this process owns and a command hop, for one robot name, linked
  and with a reader of the keys' stamps; a Place to start a program in a network namespace.
- A Consumer of the commands: bench_consumer in one of its modes (raw TCPROS, or a roscpp
  subscriber over tcp or udp), its speed changes and counts as they come; consumer_title names it.
- A Press from idle and measure_presses: key to command and the stop, press after press.
- Timing and figures: now_ns, percentiles, fmt, a process's CPU (cpu_seconds, cpu_percent).
- Where figures go: about (the commit and machine), write_plots (JSON and pictures, plots.py) into
  BENCH_PLOTS (default: the workspace's bench/plots folder).

bench.py, bench_rate.py, bench_repeat.py, bench_release.py and bench_link.py import this module; it imports none of them.
"""
import os
import pathlib
import platform
import random
import subprocess
import sys
import termios
import threading
import time

from vozevudu_testing.keys import CURSOR, LETTER, STOPPED, UP
from vozevudu_testing.processes import Process, process_stat
from vozevudu_testing.tcpros import KeyTap
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.workspace import REPO, WS

import plots  # next to this file

UP_KEY = LETTER[UP][0]  # the byte both keyboard hops publish last for the Up cursor key
WAIT = 5.0  # longest wait, in seconds, for any one change a press should cause
CLK_TCK = os.sysconf("SC_CLK_TCK")
BENCH_BIN = pathlib.Path(os.environ.get("VOZEVUDU_BENCH_BIN", WS / "bench"))
PLOTS = pathlib.Path(os.environ.get("BENCH_PLOTS", BENCH_BIN / "plots"))

CONSUMER_TITLES = {
    "raw": "fast reader (raw TCPROS, drains all)",
    "tcp": "roscpp subscriber, TCP, queue {q}",
    "nagle": "roscpp subscriber, TCP with Nagle (default hints), queue {q}",
    "udp": "roscpp subscriber, UDP (unreliable), queue {q}",
    "udp+buffer": "roscpp subscriber, UDP (unreliable), queue {q}, receive buffer {b} B",
}


def now_ns():
    return time.monotonic_ns()


def stamps_of(tap, key):
    """The stamps (ns) of the messages of this key byte a KeyTap has received, in order."""
    return [stamp for k, stamp in tap.stamped_keys() if k == key]


class Consumer:
    """bench_consumer in one of its modes, its report lines parsed as they come."""

    def __init__(self, master, spec, topic, node):
        mode, *options = spec.split(":")
        self.mode = mode
        args = [node] if mode == "raw" else (options or ["10"])
        self.changes = []  # (monotonic ns, realtime ns, speeds)
        self.counts = []  # (monotonic ns, received, newest seq)
        self.ready = threading.Event()
        self.lock = threading.Lock()
        self.process = Process(master, BENCH_BIN / "bench_consumer", mode, topic, *args, stdout=subprocess.PIPE)
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        for line in self.process.proc.stdout:
            word, *rest = line.split()
            with self.lock:
                if word == "ready":
                    self.ready.set()
                elif word == "change":
                    self.changes.append((int(rest[0]), int(rest[1]), tuple(int(x) for x in rest[2:6])))
                elif word == "count":
                    self.counts.append((int(rest[0]), int(rest[1]), int(rest[2])))

    def change_after(self, index, speeds, timeout=WAIT):
        """The first change from history index on to these speeds; (position, change) or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for position in range(index, len(self.changes)):
                    if self.changes[position][2] == speeds:
                        return position, self.changes[position]
            time.sleep(0.0005)
        return None

    def mark(self):
        with self.lock:
            return len(self.changes)

    def latest(self):
        with self.lock:
            return self.changes[-1][2] if self.changes else None

    def rates(self, since_ns):
        """(published per second, received per second) from the count lines after since_ns."""
        with self.lock:
            window = [c for c in self.counts if c[0] >= since_ns]
        if len(window) < 2 or window[-1][0] == window[0][0]:
            return None, None
        seconds = (window[-1][0] - window[0][0]) / 1e9
        return (window[-1][2] - window[0][2]) / seconds, (window[-1][1] - window[0][1]) / seconds

    def stop(self):
        self.process.stop()


class Pair:
    """A keyboard hop under a pty and a command hop, for one robot name."""

    def __init__(self, master, name, input_program, command_program, input_node, command_node, command_args=()):
        self.name = name
        self.master = master
        self.command = Process(master, command_program, name, *command_args)
        self.input = Process(master, input_program, name, tty=True)
        self.command_node = command_node
        self.consumer = None
        try:
            self.wait_linked(input_node, 15)
        except BaseException:
            self.stop()  # a pair that did not come up is not left running
            raise

    def wait_linked(self, input_node, timeout):
        """Waits until keys typed into the keyboard hop reach the command hop, and starts the reader of
        the keys' stamps."""
        topic = f"/{self.name}/teleop_input"
        wait_for(lambda: self.command_node in self.master.subscribers(topic), timeout, "the key subscription")
        self.stamps = KeyTap(self.master, self.name, caller_id="/bench_stamps").start(input_node, timeout)
        # The master lists the subscription before its connection is up; a key sent before is lost.
        self.master.wait_sending(input_node, topic, self.command_node, timeout)
        # The node switches its terminal after advertising: keys written before would wait for a newline.
        wait_for(lambda: not self.input.terminal_settings()[3] & termios.ICANON, 15, "raw mode")

    def attach(self, spec):
        self.consumer = Consumer(self.master, spec, f"/{self.name}/set_motors", self.command_node)
        if not self.consumer.ready.wait(30):
            raise RuntimeError(f"{spec} consumer of {self.name} never got a command")

    def detach(self):
        self.consumer.stop()
        self.consumer = None

    def pids(self):
        return {"input": self.input.pid, "command": self.command.pid}

    def stop(self):
        if self.consumer:
            self.detach()
        if getattr(self, "stamps", None):
            self.stamps.stop()
        self.input.stop()
        self.command.stop()


class Place:
    """Where a program runs: a namespace, or (None) the one this process is in, with its address."""

    def __init__(self, ns, address):
        self.address = address
        self.prefix = ("ip", "netns", "exec", ns) if ns else ()

    def start(self, master, path, name, *args, tty=False):
        """A program at this place with the robot name (and args), under the master's environment and
        this place's address."""
        return Process(master, path, name, *args, tty=tty, env={"ROS_IP": self.address}, prefix=self.prefix)


class Press:
    """One press on one pair: started by start(), followed by step() until done."""

    def __init__(self, pair, data):
        self.pair = pair
        self.consumer = pair.consumer
        self.mark = self.consumer.mark()
        self.keys = len(stamps_of(pair.stamps, UP_KEY))
        self.written = now_ns()
        pair.input.write(data)
        self.latency = self.stop = None

    def wait_moving(self):
        found = self.consumer.change_after(self.mark, UP)
        if found is None:
            return False
        self.mark, (mono, _, _) = found
        self.latency = (mono - self.written) / 1e6
        return True

    def wait_stopped(self):
        found = self.consumer.change_after(self.mark, STOPPED)
        if found is None:
            return False
        _, (_, real, _) = found
        wait_for(lambda: len(stamps_of(self.pair.stamps, UP_KEY)) > self.keys, WAIT, "the key's stamp")
        self.stop = (real - stamps_of(self.pair.stamps, UP_KEY)[-1]) / 1e6
        return True


def percentiles(values):
    if not values:
        return [float("nan")] * 4
    ordered = sorted(values)

    def rank(p):
        return ordered[min(len(ordered) - 1, max(0, int(-(-p * len(ordered) // 100)) - 1))]

    return [rank(50), rank(90), rank(99), ordered[-1]]


def wait_idle(pair):
    """Until the consumer's newest command is zero speed (the floor sends none before its first key)."""
    wait_for(lambda: pair.consumer.latest() in (None, STOPPED), 10, f"{pair.name} to be idle")


def measure_presses(pairs, presses):
    """presses per press kind on each pair, alternating kinds, the pairs interleaved."""
    results = {(pair.name, kind): {"latency": [], "stop": [], "missed": 0} for pair in pairs for kind in ("esc", "a")}
    for i in range(2 * presses):
        kind = "esc" if i % 2 == 0 else "a"
        data = CURSOR[UP] if kind == "esc" else LETTER[UP]
        started = []
        for pair in pairs:
            wait_idle(pair)
            press = Press(pair, data)
            if not press.wait_moving():
                results[(pair.name, kind)]["missed"] += 1
                continue
            started.append(press)
        for press in started:
            if press.wait_stopped():
                results[(press.pair.name, kind)]["latency"].append(press.latency)
                results[(press.pair.name, kind)]["stop"].append(press.stop)
            else:
                results[(press.pair.name, kind)]["missed"] += 1
        time.sleep(random.uniform(0.01, 0.03))
    return results


def cpu_seconds(pid):
    fields = process_stat(pid)
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def cpu_percent(pids, seconds, during=None):
    before = {k: cpu_seconds(p) for k, p in pids.items()}
    start = time.monotonic()
    deadline = start + seconds
    while time.monotonic() < deadline:
        if during:
            during()
        time.sleep(0.03)
    elapsed = time.monotonic() - start
    return {k: 100.0 * (cpu_seconds(p) - before[k]) / elapsed for k, p in pids.items()}


def fmt(value, digits=2):
    return "-" if value is None or value != value else f"{value:.{digits}f}"


def p50_max(values, digits=0):
    """A table's cell of figures: "p50 / max", "-" when there are none."""
    if not values:
        return "-"
    return f"{fmt(percentiles(values)[0], digits)} / {fmt(max(values), digits)}"


def consumer_title(spec):
    mode, *options = spec.split(":")
    if mode == "udp" and len(options) > 1 and options[1] != "0":
        title = CONSUMER_TITLES["udp+buffer"].format(q=options[0], b=options[1])
    else:
        title = CONSUMER_TITLES[mode].format(q=options[0] if options else "10")
    if len(options) > 2:
        title += f", callback {options[2]} us"
    return title


def cores_and_model():
    """This machine's cores, those this run may use, and its processor: "15 cores (4 usable), MODEL"."""
    cpu_model = next(
        (line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?"
    )
    return f"{os.cpu_count()} cores ({len(os.sched_getaffinity(0))} usable), {cpu_model}"


def machine():
    """The report's first line: the machine the figures come from."""
    return f"machine: {cores_and_model()}"


def about():
    """The commit and machine that produced these figures, for the pictures."""
    try:
        commit = subprocess.run(
            ["git", "-C", str(REPO), "describe", "--always", "--dirty"], capture_output=True, text=True, timeout=10
        ).stdout.strip()
    except OSError:
        commit = ""
    when = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    return f"commit {commit or '?'}, {platform.node()}: {cores_and_model()}, {when}"


def write_plots(data):
    for path in plots.write(data, PLOTS):
        print(f"# wrote {path}", file=sys.stderr, flush=True)
