"""tavik_teleop and the keyboard node on a laptop, the master and a reader of the commands on the
robot, a 2 Mbit/s link with 20 ms each way between them: the commands that reach the robot stay fresh,
so a key press stops driving the robot soon after its half second, under either kind of congestion
control. Without a bound on what waits in tavik_teleop's send buffer, about 1 MB/s of commands
queued most of a second of driving (seconds under reno)."""
import time

import pytest

from vozevudu_testing import link, netns
from vozevudu_testing.graph import wait_subscribed
from vozevudu_testing.keys import CURSOR, STOPPED, UP
from vozevudu_testing.tcpros import CommandReader
from vozevudu_testing.waiting import wait_for

NAME = "r1"
MBIT, DELAY_MS = 2, 20
PRESSES = 4
# The key counts for 0.5 s; the rest is the link's delay and what waits to cross it.
STOP_BOUND = 0.5 + 0.3


@pytest.fixture(scope="module", params=["default", "reno"])
def slow(request):
    reason = link.unavailable()
    if reason:
        pytest.skip(reason)
    network = netns.Network(["robot", "laptop"])
    with network:
        wire = link.Link(network, "laptop", MBIT, DELAY_MS)
        round_trip = wire.round_trip_ms("robot")
        if request.param != "default":
            link.set_congestion_control(network, request.param)
        yield Graph(network, round_trip)
    assert network.leftovers() == [], "every namespace made is removed"


class Graph:
    def __init__(self, network, round_trip):
        self.network = network
        self.round_trip = round_trip
        self.congestion = link.congestion_control(network["laptop"])
        self.robot = network.inside_host("robot")
        self.master = netns.NetMaster(network, "robot", via="robot").start()
        laptop = network["laptop"]
        self.teleop = laptop.start("tavik_teleop", NAME)
        self.keyboard = laptop.start("tavik_teleop_userinput", NAME, tty=True)
        self.stream = self.robot.call(
            lambda: CommandReader(self.master, f"{NAME}/set_motors", f"/{NAME}_tavik_teleop").start(30)
        )
        network.processes.append(self.stream)
        self.stream.wait_latest(STOPPED, 30)
        keyboard = wait_for(
            lambda: self.master.lookup_node(f"/{NAME}_tavik_teleop_userinput"), 15, "the keyboard node to register", 0.1
        )
        self.robot.call(
            wait_subscribed,
            keyboard,
            f"/{NAME}/teleop_input",
            f"/{NAME}_tavik_teleop",
            15,
        )

    def command_sockets(self):
        """What the kernel holds for the reader's connection on the laptop, as ss reports it."""
        port = self.stream.sock.getpeername()[1]
        peer = f"{self.network['robot'].address}:{self.stream.sock.getsockname()[1]}"
        return [s for s in link.sockets(self.network["laptop"], port) if s["peer"] == peer]


def test_a_press_stops_the_robot_soon_after_its_half_second_across_a_slow_link(slow, figures):
    sockets = slow.command_sockets()
    assert len(sockets) == 1, sockets
    assert sockets[0]["cc"] == slow.congestion, "the connection uses the congestion control under test"
    assert sockets[0]["sndbuf"] == 2 * 4096, "tavik_teleop bounds the send buffer of a connection to another machine"
    stops, latencies = [], []
    for _ in range(PRESSES):
        slow.stream.wait_latest(STOPPED, 10)
        start = len(slow.stream.snapshot()[2])
        written = time.time()
        slow.keyboard.write(CURSOR[UP])
        slow.stream.wait_change(UP, start, 10)
        slow.stream.wait_change(STOPPED, start + 1, 20)
        changes = slow.stream.snapshot()[2][start:]
        assert [c[1] for c in changes[:2]] == [UP, STOPPED]
        latencies.append(changes[0][3] - written)
        # The key's stamp comes after the write: the bound holds for the stamp all the more.
        stops.append(changes[1][3] - written)
    assert slow.stream.unexpected_commands() == []
    assert max(stops) < STOP_BOUND, f"the robot stopped {max(stops):.3f} s after a press (each: {stops})"
    assert slow.teleop.proc.poll() is None and slow.keyboard.proc.poll() is None
    link_label = f"{MBIT} Mbit/s, {DELAY_MS} ms each way, {slow.congestion}"
    figures(f"round trip across the link ({link_label})", f"{slow.round_trip:.0f} ms")
    figures("key written to zero at the robot, max", f"{max(stops) * 1000:.0f} ms")
    figures("key written to Up at the robot, max", f"{max(latencies) * 1000:.0f} ms")
    figures("command connection's Send-Q before the presses", f"{sockets[0]['send_q']} B")
