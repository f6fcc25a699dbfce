"""Measures tavik_teleop and tavik_teleop_userinput side by side with a floor pair, and prints figures.

A private master; the two programs under robot name "bt" (the keyboard node under a pty this script
owns); the floor pair (bench_floor_input, bench_floor_relay) under "bf": the same two hops with no
logic. For each consumer of the commands, one of each pair at a time:

- key-to-command latency: from the write to the pty to the first command with the new speeds, for
  ESC '[' 'A' in one write and for a single 'A', each press from idle;
- the stop: from the stamp of the last key to the first zero command, as the consumer sees it;
- commands per second published (the header seq, which roscpp counts per publication) and received.

Then the CPU of each node, idle and driving, and resident memory at start, after one minute and
after BENCH_MINUTES. Reports figures only; nothing here passes or fails on time. Between the two,
a cursor key held for a second and let go, the speeds the fast reader receives around it recorded.
The figures also go, as JSON and as pictures (bench/plots.py), into BENCH_PLOTS (default: the
workspace's bench/plots folder).

Settings (environment): BENCH_PRESSES (per press kind and consumer, default 100), BENCH_MINUTES
(memory run, default 1), BENCH_CONSUMERS (default "raw tcp:10 udp:10 udp:1 tcp:1:0:100 udp:1:0:100":
raw TCPROS, or a roscpp subscriber over tcp or udp with its queue size, then optionally the receive
buffer size asked for a udp socket (0 leaves it), then the microseconds its callback works per
command, as udp:1:4096 or tcp:1:0:100).

BENCH_MODE=rate, guard and driver measure the command rate and the motor guard, simtime what
tavik_teleop costs idle under simulated time (bench/bench_rate.py).

BENCH_MODE=status measures what the live status line of make run and make keys (scripts/status_line.py)
costs a key: key-to-command latency to the fast reader, tavik_teleop at 100 commands a second as the
launch file starts it, first without the status line, then with it as make run starts it (reading
the commands) and as make keys does (reading the keys), with the status line's CPU. BENCH_PRESSES
applies; no floor pair.

BENCH_MODE=repeat measures a held key as desktops repeat it, tavik_teleop learning the key repeat
beside it with the fixed window (bench/bench_repeat.py).

BENCH_MODE=master-restart measures instead what the nodes' once-a-second check of the master costs
the loop: key-to-command latency and commands published per second to the fast reader, first with
the master up all along, then while the master is stopped and started again on the same port every
few seconds (the nodes register again each time). BENCH_PRESSES applies; no floor pair.
"""
import os
import pathlib
import platform
import random
import signal
import subprocess
import sys
import termios
import threading
import time

from vozevudu_testing.folders import temporary_folders_in
from vozevudu_testing.graph import Master
from vozevudu_testing.keys import CURSOR, LETTER, STOPPED, UP
from vozevudu_testing.processes import Process, process_stat, resident_kib
from vozevudu_testing.tcpros import KeyTap
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.workspace import BIN, REPO, WS

import plots  # next to this file

UP_KEY = LETTER[UP][0]  # the byte both keyboard hops publish last for the Up cursor key
PRESSES = int(os.environ.get("BENCH_PRESSES", "100"))
MINUTES = float(os.environ.get("BENCH_MINUTES", "1"))
CONSUMERS = os.environ.get("BENCH_CONSUMERS", "raw tcp:10 udp:10 udp:1 tcp:1:0:100 udp:1:0:100").split()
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


def consumer_title(spec):
    mode, *options = spec.split(":")
    if mode == "udp" and len(options) > 1 and options[1] != "0":
        title = CONSUMER_TITLES["udp+buffer"].format(q=options[0], b=options[1])
    else:
        title = CONSUMER_TITLES[mode].format(q=options[0] if options else "10")
    if len(options) > 2:
        title += f", callback {options[2]} us"
    return title


def release_trace(pair, hold=1.0, after=1.0):
    """A cursor key held for hold seconds (ESC [ A every 30 ms) and let go: the key writes, the speeds
    the consumer received from just before the first write to after seconds past the last, and the
    last key's stamp, all on the monotonic clock (ns)."""
    consumer = pair.consumer
    wait_idle(pair)
    mark = consumer.mark()
    keys = len(stamps_of(pair.stamps, UP_KEY))
    started = now_ns()
    writes = []
    while not writes or writes[-1] - started < hold * 1e9:
        writes.append(now_ns())
        pair.input.write(CURSOR[UP])
        time.sleep(0.03)
    found = consumer.change_after(mark, STOPPED)
    if found is None:
        raise RuntimeError(f"{pair.name} never stopped after the key was let go")
    _, (stop_mono, stop_real, _) = found
    wait_for(lambda: len(stamps_of(pair.stamps, UP_KEY)) > keys, WAIT, "the key's stamp")
    stamp_real = stamps_of(pair.stamps, UP_KEY)[-1]
    time.sleep(after)  # the trace's window after the stop, not a wait for anything
    with consumer.lock:
        changes = [(started - 100_000_000, list(STOPPED))] + [(c[0], list(c[2])) for c in consumer.changes[mark:]]
    return {
        "writes_ns": writes,
        "released_ns": writes[-1],
        "stamp_ns": stop_mono - (stop_real - stamp_real),
        "end_ns": now_ns(),
        "changes": changes,
    }


def about():
    """The commit and machine that produced these figures, for the pictures."""
    try:
        commit = subprocess.run(
            ["git", "-C", str(REPO), "describe", "--always", "--dirty"], capture_output=True, text=True, timeout=10
        ).stdout.strip()
    except OSError:
        commit = ""
    cpu_model = next(
        (line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?"
    )
    return (
        f"commit {commit or '?'}, {platform.node()}: {os.cpu_count()} cores ({len(os.sched_getaffinity(0))} usable), "
        f"{cpu_model}, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}"
    )


def write_plots(data):
    for path in plots.write(data, PLOTS):
        print(f"# wrote {path}", file=sys.stderr, flush=True)


def our_pair(master, command_args=()):
    """The two nodes of this package, for robot bt (command_args for tavik_teleop)."""
    return Pair(
        master,
        "bt",
        BIN / "tavik_teleop_userinput",
        BIN / "tavik_teleop",
        "/bt_tavik_teleop_userinput",
        "/bt_tavik_teleop",
        command_args,
    )


def phase_rows(label, results):
    """The first cells of a phase's table rows of robot bt, one row per press kind: the phase, the
    press, key to command p50, p90, p99 and max, the presses counted (and missed)."""
    for kind, press in (("esc", "ESC [ A"), ("a", "A")):
        result = results[("bt", kind)]
        missed = f" ({result['missed']} missed)" if result["missed"] else ""
        latency = " | ".join(fmt(v) for v in percentiles(result["latency"]))
        yield f"| {label} | {press} | {latency} | {len(result['latency'])}{missed}"


def master_restart_main():
    random.seed(1)
    master = Master().start()
    ours = None
    try:
        ours = our_pair(master)
        ours.attach("raw")
        wait_idle(ours)
        phases = []
        for restarting in (False, True):
            stop = threading.Event()
            restarts = []

            def restart_master():
                while not stop.wait(2.0):
                    master.stop()
                    if stop.wait(1.0):
                        break
                    master.start()
                    restarts.append(time.monotonic())

            restarter = threading.Thread(target=restart_master, daemon=True)
            if restarting:
                restarter.start()
            label = "master stopped and started every 3 s" if restarting else "master up"
            print(f"# measuring {PRESSES} presses of each kind, {label}", file=sys.stderr, flush=True)
            since = now_ns()
            results = measure_presses([ours], PRESSES)
            published, _ = ours.consumer.rates(since)
            stop.set()
            if restarting:
                restarter.join()
                if not master.answers():
                    master.start()
            phases.append((label, results, published, len(restarts)))
        rejoined = [program.stdout().count("registered again with the ROS master") for program in (ours.command, ours.input)]
        print(f"machine: {os.cpu_count()} cores ({len(os.sched_getaffinity(0))} usable)")
        print(f"presses: {PRESSES} of each kind per phase, from idle, fast reader (raw TCPROS); figures in ms\n")
        print("| phase | press | key to command p50 | p90 | p99 | max | n | published /s | restarts |")
        print("|---|---|---|---|---|---|---|---|---|")
        for label, results, published, restarts in phases:
            for row in phase_rows(label, results):
                print(f"{row} | {fmt(published, 0)} | {restarts} |")
        print(f"\nINFO lines 'registered again' of tavik_teleop, tavik_teleop_userinput: {rejoined}")
    finally:
        if ours:
            ours.stop()
        master.stop()


def status_line(master, name, mode):
    """The live status line of make run (mode commands) or make keys (keys) for robot name, drawing
    into a file; its input stays open until it is stopped."""
    return Process(
        master,
        "/usr/bin/python3",
        REPO / "scripts" / "status_line.py",
        name,
        mode,
        stdin=subprocess.PIPE,
        env={"PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"},
        stop_signal=signal.SIGTERM,
    )


def status_main():
    random.seed(1)
    master = Master().start()
    ours = None
    try:
        ours = our_pair(master, ("_rate:=100",))
        ours.attach("raw")
        wait_idle(ours)
        phases = []
        for mode in (None, "commands", "keys"):
            status = status_line(master, "bt", mode) if mode else None
            try:
                if status:
                    wait_for(lambda: " | stopped | " in status.stdout(), 15, "the status line")
                label = f"status line on ({mode})" if mode else "status line off"
                print(f"# measuring {PRESSES} presses of each kind, {label}", file=sys.stderr, flush=True)
                used = cpu_seconds(status.pid) if status else 0.0
                started = time.monotonic()
                results = measure_presses([ours], PRESSES)
                cpu = (cpu_seconds(status.pid) - used) / (time.monotonic() - started) * 100 if status else None
                phases.append((label, results, cpu))
            finally:
                if status:
                    status.stop()
        print(f"machine: {os.cpu_count()} cores ({len(os.sched_getaffinity(0))} usable)")
        print(
            f"presses: {PRESSES} of each kind per phase, from idle, tavik_teleop at 100 commands a second, fast "
            "reader (raw TCPROS); figures in ms\n"
        )
        print("| phase | press | key to command p50 | p90 | p99 | max | n | status line CPU % |")
        print("|---|---|---|---|---|---|---|---|")
        for label, results, cpu in phases:
            for row in phase_rows(label, results):
                print(f"{row} | {'-' if cpu is None else fmt(cpu, 1)} |")
    finally:
        if ours:
            ours.stop()
        master.stop()


def main():
    if os.environ.get("BENCH_MODE") == "master-restart":
        return master_restart_main()
    if os.environ.get("BENCH_MODE") == "status":
        return status_main()
    if os.environ.get("BENCH_MODE") == "repeat":
        import bench_repeat  # next to this file

        return bench_repeat.main()
    if os.environ.get("BENCH_MODE") in ("rate", "guard", "driver", "simtime"):
        import bench_rate  # next to this file

        return bench_rate.main(os.environ["BENCH_MODE"])
    random.seed(1)
    master = Master().start()
    pairs = []
    try:
        ours = our_pair(master)
        floor = Pair(
            master, "bf", BENCH_BIN / "bench_floor_input", BENCH_BIN / "bench_floor_relay", "/bf_floor_input", "/bf_floor_relay"
        )
        pairs = [ours, floor]
        nodes = {
            "tavik_teleop_userinput": ours.input.pid,
            "tavik_teleop": ours.command.pid,
            "bench_floor_input": floor.input.pid,
            "bench_floor_relay": floor.command.pid,
        }
        started = time.monotonic()
        memory = {"start": {k: resident_kib(p) for k, p in nodes.items()}}

        def sample_memory():
            if "1 min" not in memory and time.monotonic() - started >= 60:
                memory["1 min"] = {k: resident_kib(p) for k, p in nodes.items()}

        sections = []
        rates = []
        for spec in CONSUMERS:
            for pair in pairs:
                pair.attach(spec)
            for pair in pairs:
                wait_idle(pair)
            since = now_ns()
            print(f"# measuring {PRESSES} presses of each kind at: {consumer_title(spec)}", file=sys.stderr, flush=True)
            results = measure_presses(pairs, PRESSES)
            sample_memory()
            published, received = ours.consumer.rates(since)
            rates.append((spec, published, received))
            sections.append((spec, results))
            for pair in pairs:
                pair.detach()

        # CPU with the fast reader attached: idle, then a held cursor key (ESC [ A every 30 ms).
        for pair in pairs:
            pair.attach("raw")
        for pair in pairs:
            wait_idle(pair)
        idle = cpu_percent(nodes, 5.0)

        def hold_key():
            for pair in pairs:
                pair.input.write(CURSOR[UP])

        driving = cpu_percent(nodes, 5.0, during=hold_key)
        sample_memory()
        print("# a held key let go, at the fast reader", file=sys.stderr, flush=True)
        traces = {"tavik": release_trace(ours), "floor": release_trace(floor)}
        sample_memory()

        # The rest of the memory run: an ordinary TCP subscriber attached, a key press every second.
        for pair in pairs:
            pair.detach()
            pair.attach("tcp:10")
        long_label = f"{MINUTES:g} min"
        while time.monotonic() - started < max(60.0, MINUTES * 60):
            sample_memory()
            hold_key()
            time.sleep(1.0)
        sample_memory()
        if MINUTES > 1:
            memory[long_label] = {k: resident_kib(p) for k, p in nodes.items()}
        for pair in pairs:
            pair.detach()

        report(sections, rates, idle, driving, memory)
        write_plots(
            {
                "about": about(),
                "sections": [
                    {
                        "title": consumer_title(spec),
                        "latency": {
                            pair: {kind: results[(name, kind)]["latency"] for kind in ("esc", "a")}
                            for pair, name in (("tavik", "bt"), ("floor", "bf"))
                        },
                    }
                    for spec, results in sections
                ],
                "release": traces,
            }
        )
    finally:
        for pair in pairs:
            if pair.consumer:
                pair.detach()
            pair.stop()
        master.stop()


def report(sections, rates, idle, driving, memory):
    cpu_model = next(
        (line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")), "?"
    )
    print(f"machine: {os.cpu_count()} cores ({os.sched_getaffinity(0).__len__()} usable), {cpu_model}")
    print(f"presses: {PRESSES} of each kind per consumer, from idle; figures in ms\n")
    print("| consumer | figure | press | pair | p50 | p90 | p99 | max | n |")
    print("|---|---|---|---|---|---|---|---|---|")
    for spec, results in sections:
        title = consumer_title(spec)
        for figure, label in (("latency", "key to command"), ("stop", "stamp to zero")):
            for kind, press in (("esc", "ESC [ A"), ("a", "A")):
                ours = results[("bt", kind)]
                floor = results[("bf", kind)]
                p_ours, p_floor = percentiles(ours[figure]), percentiles(floor[figure])
                missed = f" ({ours['missed']} missed)" if ours["missed"] else ""
                print(f"| {title} | {label} | {press} | tavik | " + " | ".join(fmt(v) for v in p_ours) + f" | {len(ours[figure])}{missed} |")
                missed = f" ({floor['missed']} missed)" if floor["missed"] else ""
                print("| | | | floor | " + " | ".join(fmt(v) for v in p_floor) + f" | {len(floor[figure])}{missed} |")
                ratios = [a / b if b else float("nan") for a, b in zip(p_ours, p_floor)]
                print("| | | | ratio | " + " | ".join(fmt(r) + "x" for r in ratios) + " | |")
    print("\n| consumer | tavik_teleop published /s | received /s |")
    print("|---|---|---|")
    for spec, published, received in rates:
        print(f"| {consumer_title(spec)} | {fmt(published, 0)} | {fmt(received, 0)} |")
    print("\n| node | CPU idle % | CPU driving % |" + "".join(f" RSS {label} KiB |" for label in memory))
    print("|---|---|---|" + "---|" * len(memory))
    for node in idle:
        print(
            f"| {node} | {fmt(idle[node], 1)} | {fmt(driving[node], 1)} |"
            + "".join(f" {memory[label][node]} |" for label in memory)
        )


if __name__ == "__main__":
    with temporary_folders_in():
        main()
