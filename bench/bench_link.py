"""Measures tavik_teleop and the floor pair across an emulated slow link, and prints figures.

Two hosts in network namespaces, "robot" and "laptop", the laptop's link through wirefilter (see
the link module of the test support, test/support/vozevudu_testing/link.py): a bandwidth each way and a delay added each way. The master runs on the
robot, and so do the consumers of the commands (an ordinary roscpp subscriber over TCP, with
roscpp's default hints as most drivers subscribe and without Nagle, and a raw reader that drains
everything). The keyboard hop always runs on the laptop under a pty this script
owns; the command hop runs in one of two layouts:

- laptop: tavik_teleop (or the floor's relay) next to the keyboard, its commands cross the link;
- robot: tavik_teleop on the robot, only the keys cross the link.

In the robot layout tavik_teleop is measured a second time with the live status line of make keys
(scripts/status_line.py in keys mode) running on the laptop, as the row "tavik_teleop + status
line": what its questions to the master and to tavik_teleop, and the log lines it reads, add to the
link, and whether a key waits for them.

For every link, congestion control, layout and consumer, each pair is measured on its own (the
other is not running, so that it has the link to itself), pressing ESC [ A from idle:

- key to command: from the write to the pty to the first Up command the consumer receives;
- drive after press + 0.5 s: from the key's stamp + 0.5 s to the first zero command received, that
  is how long drive commands still arrive after the key should have stopped counting;
- link bytes per second towards the robot and from it (the robot's eth0), the command hop's Send-Q (sampled
  with ss every 0.1 s on its connections), the congestion control its connections use, and the
  commands the consumer received per second.

Reports figures only; nothing here passes or fails on time. The figures also go, as JSON and as a
picture of the drive after press + 0.5 s (bench/plots.py), into BENCH_PLOTS (default: the
workspace's bench/plots folder). Needs root (namespaces, taps); without root, or without Debian's
vde-switch and vde2, it says why on standard error and ends with status 1, having measured nothing.

Settings (environment): BENCH_LINK_PRESSES (per block, default 24), BENCH_LINK_LINKS (Mbit/s:delay
ms each way, default "2:20 10:5"), BENCH_LINK_CCS (default "default reno": the machine's own and a
loss-based one), BENCH_LINK_LAYOUTS (default "laptop robot"), BENCH_LINK_CONSUMERS (default
"nagle:10 raw", as in bench.py; tcp:10 is the subscriber without Nagle), BENCH_LINK_TELEOP (another tavik_teleop program to
measure, an older build for a comparison), BENCH_LINK_TELEOP_ARGS (roscpp arguments for tavik_teleop,
such as "_rate:=50"; default none: back to back), BENCH_LINK_STATUS (default 1; 0 leaves out the rows
with the status line).
"""
import json
import os
import pathlib
import random
import re
import signal
import subprocess
import sys
import threading
import time

import measuring  # next to this file
from ros_wire import bus_info
from vozevudu_testing import link, netns
from vozevudu_testing.folders import temporary_folders_in
from vozevudu_testing.graph import Master
from vozevudu_testing.keys import CURSOR, STOPPED, UP
from vozevudu_testing.processes import Process
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.workspace import BIN, REPO

PRESSES = int(os.environ.get("BENCH_LINK_PRESSES", "24"))
LINKS = [tuple(float(x) for x in spec.split(":")) for spec in os.environ.get("BENCH_LINK_LINKS", "2:20 10:5").split()]
CCS = os.environ.get("BENCH_LINK_CCS", "default reno").split()
LAYOUTS = os.environ.get("BENCH_LINK_LAYOUTS", "laptop robot").split()
CONSUMERS = os.environ.get("BENCH_LINK_CONSUMERS", "nagle:10 raw").split()
TELEOP = pathlib.Path(os.environ.get("BENCH_LINK_TELEOP", BIN / "tavik_teleop"))
TELEOP_ARGS = os.environ.get("BENCH_LINK_TELEOP_ARGS", "").split()
STATUS = os.environ.get("BENCH_LINK_STATUS", "1") == "1"
WAIT = 30.0  # longest wait for a change a press should cause: stale commands took seconds under reno
PORT = 11311


class LinkPair(measuring.Pair):
    """measuring.Pair with its keyboard hop on the laptop and its command hop at a place of its own."""

    def __init__(self, master, name, programs, nodes, laptop, command_place):
        self.name = name
        self.master = master
        self.place = command_place
        input_program, command_program = programs
        input_node, command_node = nodes
        self.command = command_place.start(master, command_program, name, *(TELEOP_ARGS if command_program == TELEOP else ()))
        self.input = laptop.start(master, input_program, name, tty=True)
        self.command_node = command_node
        self.consumer = None
        try:
            wait_for(lambda: input_node in master.publishers(f"/{name}/teleop_input"), 30, "the key publication")
            self.wait_linked(input_node, 30)
        except BaseException:
            self.stop()
            raise


def consumer_connection(pair):
    """(local port, the consumer's "address:port") of the command hop's one connection on
    set_motors, as the command hop describes it ("TCPROS connection on port P to [address:port on
    socket N]")."""
    node_uri = pair.master.lookup_node(pair.command_node)

    def peer():
        found = [
            re.search(r"on port (\d+) to \[([^ \]]+)", info)
            for _, _, topic, info in bus_info(node_uri, "/bench_link")
            if topic == f"/{pair.name}/set_motors"
        ]
        return (int(found[0].group(1)), found[0].group(2)) if len(found) == 1 and found[0] else None

    return wait_for(peer, 30, f"the consumer's connection to {pair.command_node}", 0.05)


class SendQueue:
    """Samples the Send-Q of the command hop's connection to the consumer every 0.1 s."""

    def __init__(self, pair):
        self.samples = []
        self.congestion = set()
        self.sndbuf = set()
        self._stop = threading.Event()
        port, peer = consumer_connection(pair)

        def sample():
            while not self._stop.wait(0.1):
                for found in link.sockets(pair.place, port):
                    if found["peer"] == peer:
                        self.samples.append(found["send_q"])
                        self.congestion.add(found["cc"])
                        self.sndbuf.add(found["sndbuf"])

        self.thread = threading.Thread(target=sample, daemon=True)
        self.thread.start()

    def stop(self):
        self._stop.set()
        self.thread.join(5)


def link_bytes():
    """(received, sent) bytes of this namespace's eth0: towards the robot and back."""
    for line in pathlib.Path("/proc/net/dev").read_text().splitlines():
        name, _, fields = line.partition(":")
        if name.strip() == "eth0":
            values = fields.split()
            return int(values[0]), int(values[8])
    return 0, 0


def press(pair):
    """One ESC [ A from idle: (key to command ms, drive after stamp + 0.5 s ms) or None if missed."""
    consumer = pair.consumer
    mark = consumer.mark()
    keys = len(measuring.stamps_of(pair.stamps, measuring.UP_KEY))
    written = measuring.now_ns()
    pair.input.write(CURSOR[UP])
    moving = consumer.change_after(mark, UP, WAIT)
    if moving is None:
        return None
    mark, (mono, _, _) = moving
    stopped = consumer.change_after(mark, STOPPED, WAIT)
    if stopped is None:
        return None
    _, (_, real, _) = stopped
    wait_for(lambda: len(measuring.stamps_of(pair.stamps, measuring.UP_KEY)) > keys, WAIT, "the key's stamp")
    return (mono - written) / 1e6, (real - measuring.stamps_of(pair.stamps, measuring.UP_KEY)[-1]) / 1e6 - 500.0


def measure_block(pair, spec):
    pair.attach(spec)
    try:
        wait_for(lambda: pair.consumer.latest() in (None, STOPPED), WAIT, f"{pair.name} to be idle")
        queue = SendQueue(pair)
        since = measuring.now_ns()
        bytes_before, started = link_bytes(), time.monotonic()
        latencies, stale, missed = [], [], 0
        for _ in range(PRESSES):
            wait_for(lambda: pair.consumer.latest() in (None, STOPPED), WAIT, f"{pair.name} to be idle")
            result = press(pair)
            if result is None:
                missed += 1
            else:
                latencies.append(result[0])
                stale.append(result[1])
            time.sleep(random.uniform(0.01, 0.03))
        elapsed = time.monotonic() - started
        bytes_after = link_bytes()
        queue.stop()
        _, received = pair.consumer.rates(since)
        return {
            "latency": latencies,
            "stale": stale,
            "missed": missed,
            "to_robot": (bytes_after[0] - bytes_before[0]) / elapsed,
            "from_robot": (bytes_after[1] - bytes_before[1]) / elapsed,
            "send_q": queue.samples,
            "cc": sorted(c for c in queue.congestion if c),
            "sndbuf": sorted(b for b in queue.sndbuf if b),
            "received": received,
        }
    finally:
        pair.detach()


def measure(config):
    """Runs inside the robot's namespace: every layout and consumer on the link made by main()."""
    random.seed(1)
    robot = measuring.Place(None, config["robot"])
    laptop = measuring.Place(config["laptop_ns"], config["laptop"])
    master = Master(port=PORT)
    master.uri = f"http://{robot.address}:{PORT}/"
    master.env.update(ROS_MASTER_URI=master.uri, ROS_IP=robot.address)
    pairs = {
        "tavik_teleop": (
            "bt",
            (BIN / "tavik_teleop_userinput", TELEOP),
            ("/bt_tavik_teleop_userinput", "/bt_tavik_teleop"),
        ),
        "floor": (
            "bf",
            (measuring.BENCH_BIN / "bench_floor_input", measuring.BENCH_BIN / "bench_floor_relay"),
            ("/bf_floor_input", "/bf_floor_relay"),
        ),
    }
    results = []
    master.start()
    try:
        for layout in config["layouts"]:
            for program, (name, programs, nodes) in pairs.items():
                place = laptop if layout == "laptop" else robot
                pair = LinkPair(master, name, programs, nodes, laptop, place)
                try:
                    for spec in config["consumers"]:
                        print(f"#   {layout} layout, {program}, {spec}", file=sys.stderr, flush=True)
                        block = measure_block(pair, spec)
                        block.update(layout=layout, program=program, consumer=spec)
                        results.append(block)
                    if STATUS and layout == "robot" and program == "tavik_teleop":
                        results += with_status_line(master, laptop, pair, config["consumers"])
                finally:
                    pair.stop()
    finally:
        master.stop()
    print(json.dumps(results))
    return 0


def with_status_line(master, laptop, pair, consumers):
    """The blocks of pair measured again with make keys' status line running on the laptop."""
    status = Process(
        master,
        "/usr/bin/python3",
        REPO / "scripts" / "status_line.py",
        pair.name,
        "keys",
        stdin=subprocess.PIPE,
        env={"ROS_IP": laptop.address, "PYTHONUTF8": "0", "PYTHONCOERCECLOCALE": "0"},
        prefix=laptop.prefix,
        stop_signal=signal.SIGTERM,
    )
    blocks = []
    try:
        wait_for(lambda: "| no motor driver |" in status.stdout() or "| driver" in status.stdout(), WAIT, "the status line")
        for spec in consumers:
            print(f"#   robot layout, tavik_teleop + status line, {spec}", file=sys.stderr, flush=True)
            block = measure_block(pair, spec)
            block.update(layout="robot", program="tavik_teleop + status line", consumer=spec)
            blocks.append(block)
    finally:
        status.stop()
    return blocks


class Child:
    """The measuring process in the robot's namespace, stopped with the network if still running."""

    def __init__(self, network, config):
        self.process = network["robot"].start(
            "/usr/bin/python3",
            __file__,
            "measure",
            json.dumps(config),
            stdout=subprocess.PIPE,
            stderr=sys.stderr,  # its progress lines
            env={"PATH": "/usr/bin:/bin:" + os.environ.get("PATH", "")},
        )

    def result(self):
        out, _ = self.process.proc.communicate()
        if self.process.proc.returncode != 0:
            raise RuntimeError(f"the measurement ended with status {self.process.proc.returncode}")
        return json.loads(out.strip().splitlines()[-1])


def link_title(mbit, delay):
    return f"{mbit:g} Mbit/s, {delay:g} ms"


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "measure":
        return measure(json.loads(sys.argv[2]))
    reason = link.unavailable()
    if reason:
        print(f"bench-link: cannot measure: {reason}", file=sys.stderr)
        return 1
    runs = []
    for mbit, delay in LINKS:
        for cc in CCS:
            network = netns.Network(["robot", "laptop"])
            with network:
                wire = link.Link(network, "laptop", mbit, delay)
                ping = wire.round_trip_ms("robot")
                if cc != "default":
                    link.set_congestion_control(network, cc)
                used = link.congestion_control(network["laptop"])
                print(f"# {link_title(mbit, delay)} (ping {ping:.1f} ms), congestion control {used}", file=sys.stderr, flush=True)
                config = {
                    "robot": network["robot"].address,
                    "laptop": network["laptop"].address,
                    "laptop_ns": network["laptop"].ns,
                    "layouts": LAYOUTS,
                    "consumers": CONSUMERS,
                }
                blocks = Child(network, config).result()
                runs.append(((mbit, delay), ping, used, blocks))
            leftovers = network.leftovers()
            if leftovers:
                raise RuntimeError(f"namespaces left behind: {leftovers}")
    report(runs)
    write_plots(runs)
    return 0


def write_plots(runs):
    measuring.write_plots(
        {
            "about": measuring.about(),
            "runs": [
                {
                    "link": link_title(mbit, delay),
                    "ping": ping,
                    "blocks": [
                        {
                            "layout": block["layout"],
                            "program": block["program"],
                            "consumer": block["consumer"],
                            "cc": "/".join(block["cc"]) or used,
                            "latency": block["latency"],
                            "stale": block["stale"],
                            "missed": block["missed"],
                        }
                        for block in blocks
                    ],
                }
                for (mbit, delay), ping, used, blocks in runs
            ],
        }
    )


def report(runs):
    print(measuring.machine())
    print(f"tavik_teleop: {TELEOP} {' '.join(TELEOP_ARGS)}")
    print(f"presses: {PRESSES} of ESC [ A per row, from idle; p50 / max in ms unless said otherwise")
    print("drive after press + 0.5 s: from the key's stamp + 0.5 s to the first zero command the consumer received\n")
    print(
        "| layout | link (ping) | congestion control | consumer | program | key to command | drive after press + 0.5 s "
        "| missed | link to robot KB/s | from robot KB/s | Send-Q p50 / max B | send buffer B | received /s |"
    )
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for (mbit, delay), ping, used, blocks in runs:
        for block in blocks:
            consumer = measuring.consumer_title(block["consumer"])
            cc = "/".join(block["cc"]) or used
            print(
                f"| {block['layout']} | {link_title(mbit, delay)} ({ping:.0f}) | {cc} | {consumer} | {block['program']} "
                f"| {measuring.p50_max(block['latency'])} | {measuring.p50_max(block['stale'])} | {block['missed']} "
                f"| {block['to_robot'] / 1000:.1f} | {block['from_robot'] / 1000:.1f} | {measuring.p50_max(block['send_q'])} | {'/'.join(map(str, block['sndbuf'])) or '-'} "
                f"| {measuring.fmt(block['received'], 0)} |"
            )


if __name__ == "__main__":
    with temporary_folders_in():
        status = main()
    sys.exit(status)
