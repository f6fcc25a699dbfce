"""The master, tavik_teleop and tavik_teleop_userinput each on a host of its own (network namespaces
on one switch), a fourth host watching the commands: keys across machines, and a keyboard host cut
off while a key is held. Hosts made of namespaces share one clock: keys stamped off the node's clock
are test_motor_node.py's, under simulated time."""
import time

import pytest

from vozevudu_testing import netns
from vozevudu_testing.graph import wait_subscribed
from vozevudu_testing.keys import CURSOR, HOLD_REPEAT, LEFT, STOPPED, UP
from vozevudu_testing.tcpros import CommandReader
from vozevudu_testing.terminal import HeldKey
from vozevudu_testing.waiting import wait_for

NAME = "r1"
TOPIC = f"/{NAME}/teleop_input"


@pytest.fixture(scope="module")
def net():
    reason = netns.unavailable()
    if reason:
        pytest.skip(reason)
    network = netns.Network(["master", "motor", "keyboard", "observer"])
    with network:
        yield Graph(network)
    assert network.leftovers() == [], "every namespace made is removed"


class Graph:
    def __init__(self, network):
        self.network = network
        self.observer = network.inside_host("observer")
        self.master = netns.NetMaster(network, "master", via="observer").start()
        self.teleop = network["motor"].start("tavik_teleop", NAME)
        self.keyboard = network["keyboard"].start("tavik_teleop_userinput", NAME, tty=True)
        self.stream = self.observer.call(
            lambda: CommandReader(self.master, f"{NAME}/set_motors", f"/{NAME}_tavik_teleop").start(30)
        )
        network.processes.append(self.stream)
        self.stream.wait_latest(STOPPED)
        wait_for(lambda: self.uri("_tavik_teleop_userinput"), 15, "the keyboard node to register", 0.1)
        self.wait_keyboard_linked()

    def uri(self, suffix):
        return self.master.lookup_node(f"/{NAME}{suffix}")

    def wait_keyboard_linked(self, timeout=15):
        self.observer.call(
            wait_subscribed, self.uri("_tavik_teleop_userinput"), TOPIC, f"/{NAME}_tavik_teleop", timeout
        )


def test_keys_typed_on_one_host_drive_commands_seen_on_another(net, figures):
    hosts = {role: net.network[role].address for role in ("master", "motor", "keyboard", "observer")}
    assert hosts["motor"] in net.uri("_tavik_teleop")
    assert hosts["keyboard"] in net.uri("_tavik_teleop_userinput")
    start = len(net.stream.snapshot()[2])
    typed = time.time()
    net.keyboard.write(CURSOR[LEFT])
    net.stream.wait_change(LEFT, start)
    seen = net.stream.snapshot()[2][start][3]
    net.stream.wait_latest(STOPPED)
    assert net.stream.speeds_since(start) == [LEFT, STOPPED]
    figures("key typed to Left command seen", f"{(seen - typed) * 1000:.1f} ms")


CUTS = {
    "nftables drop": (
        [
            ["nft", "add", "table", "inet", "vozevudu_cut"],
            ["nft", "add", "chain", "inet", "vozevudu_cut", "outbound", "{ type filter hook output priority 0 ; }"],
            ["nft", "add", "rule", "inet", "vozevudu_cut", "outbound", "oifname", "eth0", "drop"],
            ["nft", "add", "chain", "inet", "vozevudu_cut", "inbound", "{ type filter hook input priority 0 ; }"],
            ["nft", "add", "rule", "inet", "vozevudu_cut", "inbound", "iifname", "eth0", "drop"],
        ],
        [["nft", "delete", "table", "inet", "vozevudu_cut"]],
    ),
    "link down": ([["ip", "link", "set", "eth0", "down"]], [["ip", "link", "set", "eth0", "up"]]),
}


@pytest.mark.parametrize("cut", list(CUTS))
def test_cutting_the_keyboard_host_off_stops_the_motors(net, cut, figures):
    if cut == "nftables drop" and net.network["keyboard"].run("nft", "--version", check=False).returncode != 0:
        pytest.skip("nft is not installed")
    apply, undo = CUTS[cut]
    keyboard = net.network["keyboard"]
    held = HeldKey(net.keyboard)
    restored = False
    try:
        net.stream.wait_latest(UP)
        start = len(net.stream.snapshot()[2])
        net.stream.reset_gap()
        cut_at = time.time()
        for command in apply:
            keyboard.run(*command)
        net.stream.wait_latest(STOPPED, 5)
        stopped_at = net.stream.snapshot()[2][-1][3]
        # The last key that got through was typed before the cut, so it counts until 0.5 s after the
        # cut at the latest; the rest of the bound is room for the watching host to read the stream.
        assert stopped_at - cut_at < 0.5 + 0.5, f"the motors stopped {stopped_at - cut_at:.3f} s after the cut"
        # The motors stay stopped while the key goes on repeating into the cut-off host for a second.
        repeats = held.sent
        wait_for(lambda: held.sent >= repeats + 1.0 / HOLD_REPEAT, 10, "a second of key repeats")
        assert net.stream.speeds_since(start) == [STOPPED]
        back_at = time.time()
        for command in undo:
            keyboard.run(*command)
        restored = True
        net.stream.wait_latest(UP, 30)
        driving_again = net.stream.snapshot()[2][-1][3] - back_at
    finally:
        held.release()
        if not restored:
            for command in undo:
                keyboard.run(*command, check=False)
    net.stream.wait_latest(STOPPED)
    assert net.teleop.proc.poll() is None and net.keyboard.proc.poll() is None
    figures("held key to zero after the cut", f"{(stopped_at - cut_at) * 1000:.0f} ms")
    figures("link back to driving again", f"{driving_again * 1000:.0f} ms")
    figures("longest pause in the command stream", f"{net.stream.gap() * 1000:.1f} ms")
    figures("key repeats written", held.sent)
