"""The master goes away and comes back while both nodes run: what still works and what does not.

ROS 1 nodes find each other through the master only when a connection is set up; a connection once
made runs node to node. These tests pin down what that means for a running robot.
"""
import pytest

import streams
from streams import harness

CURSOR = {harness.UP: b"\x1b[A", harness.DOWN: b"\x1b[B", harness.RIGHT: b"\x1b[C", harness.LEFT: b"\x1b[D"}
NAME = "mr"


def connects(master, node):
    """Whether a new subscriber can find node's commands through the master and connect."""
    stream = streams.CommandStream(master, f"{NAME}/set_motors", node, caller_id="/vozevudu_late_reader")
    try:
        stream.start(timeout=2)
        stream.wait_more(100, 5)
        return True
    except AssertionError:
        return False
    finally:
        stream.stop()


def registered(master, node, wait=3.0):
    """Whether the master knows node, waiting a little for a node that registers again by itself."""
    try:
        harness.wait_for(lambda: master.answers() and node in master.nodes(), wait, f"{node} on the master", 0.1)
        return True
    except AssertionError:
        return False


@pytest.fixture
def own_master():
    """A master of this test alone, since it is stopped and started again on the same port."""
    m = harness.Master().start()
    yield m
    m.stop()


def test_established_connections_outlive_the_master_and_new_ones_need_it(own_master, figures):
    master = own_master
    teleop_node, keyboard_node = f"/{NAME}_tavik_teleop", f"/{NAME}_tavik_teleop_userinput"
    teleop = harness.Process(master, "tavik_teleop", NAME)
    keyboard = harness.Process(master, "tavik_teleop_userinput", NAME, tty=True)
    second_keyboard = None
    stream = streams.CommandStream(master, f"{NAME}/set_motors", teleop_node).start()
    results = []

    def drive(keys, speeds):
        mark = len(stream.snapshot()[2])
        keys.write(CURSOR[speeds])
        stream.wait_change(speeds, mark)
        stream.wait_latest(harness.STOPPED)

    try:
        stream.wait_latest(harness.STOPPED)
        harness.wait_for(lambda: master.lookup_node(keyboard_node), 15, "the keyboard node to register")
        teleop_uri, keyboard_uri = master.lookup_node(teleop_node), master.lookup_node(keyboard_node)
        streams.wait_subscribed(keyboard_uri, f"/{NAME}/teleop_input", teleop_node)
        drive(keyboard, harness.UP)

        master.stop()
        harness.wait_for(lambda: not master.answers(), 10, "the master to be gone")
        drive(keyboard, harness.DOWN)
        results.append(("master down: keys over the established connection drive", True))
        assert not connects(master, teleop_node)
        results.append(("master down: a new subscriber finds the commands", False))
        # The nodes themselves still take new connections from whoever knows their address.
        late = streams.CommandStream(master, f"{NAME}/set_motors", teleop_node, "/vozevudu_direct", uri=teleop_uri)
        late.start(timeout=5)
        late.wait_latest(harness.STOPPED)
        late.stop()
        results.append(("master down: a new subscriber given the node's address connects", True))
        assert teleop.proc.poll() is None and keyboard.proc.poll() is None

        master.start()  # the same port, an empty registry
        assert not registered(master, teleop_node) and not registered(master, keyboard_node, 0)
        results.append(("master back: the running nodes registered again", False))
        drive(keyboard, harness.RIGHT)
        results.append(("master back: keys over the established connection drive", True))
        assert not connects(master, teleop_node)
        results.append(("master back: a new subscriber finds the commands", False))

        # A keyboard node started now registers, but the master does not know the subscriber.
        second_keyboard = harness.Process(master, "tavik_teleop_userinput", NAME, tty=True)
        assert registered(master, keyboard_node, 15)
        assert master.subscribers(f"/{NAME}/teleop_input") == []
        new_keyboard_uri = master.lookup_node(keyboard_node)
        inbound = [peer for peer, way, topic, _ in streams.bus_info(teleop_uri) if way == "i" and "teleop_input" in topic]
        assert inbound == [keyboard_uri] and new_keyboard_uri != keyboard_uri
        results.append(("master back: a keyboard node started now reaches tavik_teleop", False))

        # Starting tavik_teleop again mends it: it registers and connects to the keyboard node the
        # master knows, the new one.
        stream.stop()
        assert teleop.stop() == 0
        teleop = harness.Process(master, "tavik_teleop", NAME)
        stream = streams.CommandStream(master, f"{NAME}/set_motors", teleop_node).start()
        stream.wait_latest(harness.STOPPED)
        streams.wait_subscribed(new_keyboard_uri, f"/{NAME}/teleop_input", teleop_node)
        drive(second_keyboard, harness.LEFT)
        results.append(("master back: after restarting tavik_teleop, the new keyboard node drives", True))
    finally:
        stream.stop()
        statuses = [teleop.stop(), keyboard.stop()]
        if second_keyboard:
            statuses.append(second_keyboard.stop())
    assert statuses == [0] * len(statuses), "every node ends with status 0 on SIGINT"
    for what, works in results:
        figures(what, "yes" if works else "no")
    figures("exit statuses on SIGINT afterwards", statuses)


def test_nodes_stop_cleanly_while_the_master_is_away(own_master, figures):
    teleop = harness.Process(own_master, "tavik_teleop", NAME)
    keyboard = harness.Process(own_master, "tavik_teleop_userinput", NAME, tty=True)
    try:
        harness.wait_for(
            lambda: {f"/{NAME}_tavik_teleop", f"/{NAME}_tavik_teleop_userinput"} <= own_master.nodes(),
            15,
            "both nodes to register",
        )
        own_master.stop()
        harness.wait_for(lambda: not own_master.answers(), 10, "the master to be gone")
    finally:
        statuses = [teleop.stop(), keyboard.stop()]
    assert statuses == [0, 0]
    figures("exit statuses on SIGINT with the master gone", statuses)

