"""The README's firewall for the robot's computer, config/graph-firewall.nft, on hosts made of network
namespaces: the robot (master and tavik_teleop), a laptop of the robot's own and an intruder. A key
publisher that no master knows of, announced straight to tavik_teleop's XML-RPC server, drives from
the intruder without the rules; with them it cannot reach the graph, and the laptop still drives."""
import re
import shutil
import socket
import threading
import time
import xmlrpc.client
from xmlrpc.server import SimpleXMLRPCServer

import pytest
from ros_wire import encode_header, frame, read_header

from vozevudu_testing import netns
from vozevudu_testing.keys import STOPPED, UP
from vozevudu_testing.messages import TELEOP_INPUT_MD5, teleop_payload
from vozevudu_testing.tcpros import CommandReader
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.workspace import REPO

NAME = "r1"
TOPIC = f"/{NAME}/teleop_input"
RULES = REPO / "config" / "graph-firewall.nft"
README = REPO / "README.md"


class _TimeoutTransport(xmlrpc.client.Transport):
    def __init__(self, timeout):
        super().__init__()
        self.timeout = timeout

    def make_connection(self, host):
        connection = super().make_connection(host)
        connection.timeout = self.timeout
        return connection


class Injector:
    """A key publisher on a host, made of a TCPROS server and an XML-RPC server that answers
    requestTopic. inject() tells a subscriber's XML-RPC server that it publishes the key topic
    (publisherUpdate), as any caller who reaches that server can; the subscriber then connects and
    takes its keys."""

    def __init__(self, inside, address):
        self.inside = inside
        self.address = address
        self.connections = []
        self._lock = threading.Lock()
        inside.call(self._make)  # the sockets belong to the namespace they are made in
        self.uri = f"http://{address}:{self.rpc.server_address[1]}/"

    def _make(self):
        self.tcp = socket.socket()
        self.tcp.bind((self.address, 0))
        self.tcp.listen(4)
        self.rpc = SimpleXMLRPCServer((self.address, 0), logRequests=False, allow_none=True)
        self.rpc.register_function(self._request_topic, "requestTopic")
        threading.Thread(target=self.rpc.serve_forever, daemon=True).start()
        threading.Thread(target=self._accept, daemon=True).start()

    def _request_topic(self, caller_id, topic, protocols):
        return [1, "", ["TCPROS", self.address, self.tcp.getsockname()[1]]]

    def _accept(self):
        while True:
            try:
                connection, _ = self.tcp.accept()
            except OSError:
                return
            connection.settimeout(5)
            read_header(connection)  # the subscriber's
            connection.sendall(
                encode_header(
                    {
                        "callerid": "/intruder",
                        "topic": TOPIC,
                        "md5sum": TELEOP_INPUT_MD5,
                        "type": "vozevudu/teleop_input",
                        "latching": "0",
                    }
                )
            )
            with self._lock:
                self.connections.append(connection)

    def inject(self, subscriber_uri, timeout=5):
        proxy = xmlrpc.client.ServerProxy(subscriber_uri, transport=_TimeoutTransport(timeout))
        return self.inside.call(proxy.publisherUpdate, "/intruder", TOPIC, [self.uri])

    def linked(self):
        with self._lock:
            return bool(self.connections)

    def send(self, key):
        now = time.time()
        payload = teleop_payload(ord(key), int(now), int(now % 1 * 1e9))
        with self._lock:
            for connection in self.connections:
                connection.sendall(frame(payload))

    def close(self):
        self.rpc.shutdown()
        self.rpc.server_close()
        self.tcp.close()
        with self._lock:
            for connection in self.connections:
                connection.close()


@pytest.fixture
def robot():
    reason = netns.unavailable() or (None if shutil.which("nft") else "nft (nftables) is not installed")
    if reason:
        pytest.skip(reason)
    network = netns.Network(["robot", "laptop", "intruder"])
    with network:
        master = netns.NetMaster(network, "robot", via="robot").start()
        network["robot"].start("tavik_teleop", NAME)
        stream = network.inside_host("robot").call(
            lambda: CommandReader(master, f"{NAME}/set_motors", f"/{NAME}_tavik_teleop").start(30)
        )
        network.processes.append(stream)
        stream.wait_latest(STOPPED)
        yield network, master, stream
    assert network.leftovers() == [], "every namespace made is removed"


def drives(stream, send, timeout=10):
    """Sends 'A' (forward) over and over until the commands say forward; False after timeout s."""
    start = len(stream.snapshot()[2])

    def forward():
        send()
        return UP in stream.speeds_since(start)

    try:
        wait_for(forward, timeout, "the key to drive", interval=0.05)
        return True
    except AssertionError:
        return False


def test_readme_commands_load_the_recipe_file_and_fill_its_set():
    """The README shows the commands, the file holds the rules: they must name the same file,
    table and set."""
    rules = RULES.read_text()
    commands = re.findall(r"^ +(sudo nft .*?)\s*$", README.read_text(), re.M)
    assert f"sudo nft -f {RULES.relative_to(REPO)}" in commands
    added = [c for c in commands if c.startswith("sudo nft add element ")]
    assert added, commands
    for command in added:
        family, table, named_set = command.split()[4:7]
        assert f"table {family} {table} {{" in rules, command
        assert re.search(rf"^\s*set {named_set} {{\s*type ipv4_addr", rules, re.M), command


def test_only_the_robots_own_hosts_reach_the_graph_with_the_rules(robot):
    network, master, stream = robot
    robot_host, laptop, intruder = network["robot"], network["laptop"], network["intruder"]
    teleop_uri = master.lookup_node(f"/{NAME}_tavik_teleop")

    # Without the rules, a key injected from another host drives.
    injector = Injector(network.inside_host("intruder"), intruder.address)
    injector.inject(teleop_uri)
    wait_for(injector.linked, 15, "tavik_teleop to connect to the injected publisher")
    assert drives(stream, lambda: injector.send("A"))
    injector.close()  # a connection made before the rules would outlive them
    stream.wait_latest(STOPPED)

    # The README's commands, with the laptop as the robot's own host.
    robot_host.run("nft", "-f", str(RULES))
    commands = re.findall(r"sudo (nft add element .*)", RULES.read_text())
    assert len(commands) == 1
    robot_host.run("sh", "-c", re.sub(r"\{ [^}]* \}", "{ " + laptop.address + " }", commands[0]))

    # The intruder reaches neither tavik_teleop's XML-RPC server nor the master.
    injector = Injector(network.inside_host("intruder"), intruder.address)
    try:
        with pytest.raises(OSError):
            injector.inject(teleop_uri, timeout=3)
        with pytest.raises(OSError):
            network.inside_host("intruder").call(socket.create_connection, (robot_host.address, 11311), 3)
        assert not injector.linked()
    finally:
        injector.close()

    # The laptop, through the master as the keyboard node would, still drives.
    sender = laptop.key_sender(NAME)
    assert drives(stream, lambda: sender.send(ord("A")))
    assert stream.unexpected_commands() == []
