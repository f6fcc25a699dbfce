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

BENCH_MODE=release measures a key release, as a keyboard node whose terminal reports releases sends it,
to the zero command, and the kill of the releases' publisher to the zero (bench/bench_release.py).

BENCH_MODE=stop measures each way out of make run and make keys with a key held: the signal to the
robot's zero, to the prompt, and the terminal as found (bench/bench_stop.py).

BENCH_MODE=master-restart measures instead what the nodes' once-a-second check of the master costs
the loop: key-to-command latency and commands published per second to the fast reader, first with
the master up all along, then while the master is stopped and started again on the same port every
few seconds (the nodes register again each time). BENCH_PRESSES applies; no floor pair.
"""
import os
import random
import signal
import subprocess
import sys
import threading
import time

from vozevudu_testing.folders import temporary_folders_in
from vozevudu_testing.graph import Master
from vozevudu_testing.keys import CURSOR, STOPPED, UP
from vozevudu_testing.processes import Process, resident_kib
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.workspace import BIN, REPO

from measuring import (  # next to this file
    BENCH_BIN,
    UP_KEY,
    WAIT,
    Pair,
    about,
    consumer_title,
    cpu_percent,
    cpu_seconds,
    fmt,
    machine,
    measure_presses,
    now_ns,
    percentiles,
    stamps_of,
    wait_idle,
    write_plots,
)

PRESSES = int(os.environ.get("BENCH_PRESSES", "100"))
MINUTES = float(os.environ.get("BENCH_MINUTES", "1"))
CONSUMERS = os.environ.get("BENCH_CONSUMERS", "raw tcp:10 udp:10 udp:1 tcp:1:0:100 udp:1:0:100").split()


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
    if os.environ.get("BENCH_MODE") == "stop":
        import bench_stop  # next to this file

        return bench_stop.main()
    if os.environ.get("BENCH_MODE") == "repeat":
        import bench_repeat  # next to this file

        return bench_repeat.main()
    if os.environ.get("BENCH_MODE") == "release":
        import bench_release  # next to this file

        return bench_release.main()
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
    print(machine())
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
