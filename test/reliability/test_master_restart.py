"""The master goes away and comes back while both nodes run.

ROS 1 nodes find each other through the master only when a connection is set up; a connection once
made runs node to node. Both nodes check the master about once a second and, when it is back with
an empty registry, register their topics again by themselves.
"""
import os
import signal
import time

import pytest
from ros_wire import bus_info

from vozevudu_testing import netns
from vozevudu_testing.graph import CALLER_ID, KeySender, Master, wait_subscribed
from vozevudu_testing.keys import CURSOR, DOWN, LEFT, RIGHT, STOPPED, UP
from vozevudu_testing.processes import Process, process_children
from vozevudu_testing.tcpros import CommandReader
from vozevudu_testing.waiting import wait_for

NAME = "mr"
TELEOP_NODE, KEYBOARD_NODE = f"/{NAME}_tavik_teleop", f"/{NAME}_tavik_teleop_userinput"
KEYS, COMMANDS = f"/{NAME}/teleop_input", f"/{NAME}/set_motors"
GONE, REJOINED = "does not answer", "registered again with the ROS master"
# A delay of a key or a pause in the commands that a person would notice (a key counts half a second),
# far above what a loaded 2-core machine shows the test's reader.
STALL = 0.5


@pytest.fixture(params=["127.0.0.1", "localhost-stock-hosts"])
def own_master(request):
    """A master of this test alone, since it is stopped and started again on the same port: at
    127.0.0.1, or at localhost on a machine with Debian's stock /etc/hosts (localhost is ::1 first,
    where nothing listens), the test and the nodes on that machine."""
    if request.param == "127.0.0.1":
        m = Master(log_calls=True).start()
        try:
            yield m
        finally:
            m.stop()
        return
    reason = netns.unavailable()
    if reason:
        pytest.skip(reason)
    machine = netns.StockHosts()
    with machine:
        assert machine.localhost_addresses() == ["::1", "127.0.0.1"]
        m = netns.LocalhostMaster(machine, log_calls=True).start()
        try:
            yield m
        finally:
            m.stop()
    assert not machine.leftovers()


def lists_both_nodes(master):
    """Whether the master knows every topic of both nodes, as they registered them at their start."""
    if not master.answers():
        return False
    state = master.system_state()
    publishers, subscribers = dict(state[0]), dict(state[1])
    return (
        TELEOP_NODE in publishers.get(COMMANDS, [])
        and KEYBOARD_NODE in publishers.get(KEYS, [])
        and TELEOP_NODE in subscribers.get(KEYS, [])
        and {TELEOP_NODE, KEYBOARD_NODE} <= set(publishers.get("/rosout", []))
    )


def key_connection(teleop_uri):
    """The transport info of tavik_teleop's connection that brings it the keys."""
    return [info for _, way, topic, info in bus_info(teleop_uri, CALLER_ID) if way == "i" and topic == KEYS]


def drive_and_stop(stream, keys, speeds):
    """Types the key for speeds into the terminal of keys and waits for its commands on stream and
    the stop; returns the seconds from the key to its first command."""
    mark = len(stream.snapshot()[2])
    typed = time.monotonic()
    keys.write(CURSOR[speeds])
    stream.wait_change(speeds, mark)
    seconds = next(at for at, seen, _, _ in stream.snapshot()[2][mark:] if seen == speeds) - typed
    stream.wait_latest(STOPPED)
    return seconds


def test_running_nodes_join_a_restarted_master_by_themselves(own_master, figures):
    master = own_master
    teleop = keyboard = second_keyboard = sender = late = None
    stream = CommandReader(master, COMMANDS, TELEOP_NODE)
    observed = []

    def drive(keys, speeds):
        return round(drive_and_stop(stream, keys, speeds) * 1000, 1)

    try:
        teleop = Process(master, "tavik_teleop", NAME)
        keyboard = Process(master, "tavik_teleop_userinput", NAME, tty=True)
        stream.start()
        stream.wait_latest(STOPPED)
        wait_for(lambda: master.lookup_node(KEYBOARD_NODE), 15, "the keyboard node to register")
        teleop_uri, keyboard_uri = master.lookup_node(TELEOP_NODE), master.lookup_node(KEYBOARD_NODE)
        wait_subscribed(keyboard_uri, KEYS, TELEOP_NODE)
        drive(keyboard, UP)
        connection_before = key_connection(teleop_uri)

        master.stop()
        gone = time.monotonic()
        wait_for(lambda: not master.answers(), 10, "the master to be gone")
        wait_for(lambda: GONE in teleop.stderr() and GONE in keyboard.stderr(), 10, "both nodes to warn")
        # Keys still drive over the connection made before, for more than one check of the master.
        observed.append(("master away: key to command on the old connection, ms", drive(keyboard, DOWN)))
        observed.append(("master away: the same, second key, ms", drive(keyboard, LEFT)))
        # Nodes still take new connections from whoever knows their address.
        direct = CommandReader(master, COMMANDS, TELEOP_NODE, "/vozevudu_direct", uri=teleop_uri)
        direct.start(timeout=5)
        direct.wait_more(100, 10)
        direct.stop()
        observed.append(("master away: commands to a subscriber given the node's address", direct.snapshot()[0]))

        master.start()  # the same port, an empty registry
        back = time.monotonic()
        observed.append(("master away, s", round(back - gone, 2)))
        wait_for(lambda: lists_both_nodes(master), 10, "the new master to list both nodes' topics", 0.05)
        observed.append(("master back: seconds until it lists both nodes' topics", round(time.monotonic() - back, 2)))
        wait_for(lambda: REJOINED in teleop.stdout() and REJOINED in keyboard.stdout(), 10, "the INFO lines")
        warnings = [node.stderr().count(GONE) for node in (teleop, keyboard)]
        rejoins = [node.stdout().count(REJOINED) for node in (teleop, keyboard)]
        assert warnings == [1, 1] and rejoins == [1, 1]

        # Registering again keeps the connection that brings the keys.
        assert key_connection(teleop_uri) == connection_before
        observed.append(("master back: key to command on the old connection, ms", drive(keyboard, RIGHT)))

        # A new subscriber finds the commands through the master.
        late = CommandReader(master, COMMANDS, None, caller_id="/vozevudu_late_reader").start(timeout=10)
        late.wait_more(100, 10)
        late.stop()
        observed.append(("master back: commands to a subscriber that asked the master", late.snapshot()[0]))

        # A key publisher started now reaches tavik_teleop.
        started = time.monotonic()
        sender = KeySender(master, NAME)
        sender.wait_ready()
        mark = len(stream.snapshot()[2])
        sender.send(ord("B"))
        stream.wait_change(DOWN, mark)
        observed.append(("master back: new key publisher, s until its key drove", round(time.monotonic() - started, 2)))
        stream.wait_latest(STOPPED)
        sender.stop()

        # A keyboard node started now replaces the running one of the same name (the master shuts
        # the old one down, and it does not register again), and it drives.
        started = time.monotonic()
        second_keyboard = Process(master, "tavik_teleop_userinput", NAME, tty=True)
        wait_for(lambda: master.lookup_node(KEYBOARD_NODE) not in (None, keyboard_uri), 15, "the new node")
        assert keyboard.wait(10) == 0
        wait_subscribed(master.lookup_node(KEYBOARD_NODE), KEYS, TELEOP_NODE)
        drive(second_keyboard, LEFT)
        observed.append(("master back: new keyboard node, s until its key drove", round(time.monotonic() - started, 2)))
    finally:
        for reader in (stream, late):
            if reader:
                reader.stop()
        if sender:
            sender.stop()
        statuses = [node.stop() for node in (teleop, keyboard, second_keyboard) if node]
    assert statuses == [0] * len(statuses), "every node ends with status 0"
    for label, value in observed:
        figures(label, value)


def test_a_master_that_hangs_delays_no_key_and_no_command(own_master, figures):
    """A stopped master keeps its port: every call to it hangs. The nodes' checks give up on it, and
    the keys and commands go on as before; once it answers again, both nodes register again (it has
    kept their registrations, but not whom it could not tell of new publishers)."""
    teleop = keyboard = None
    stream = CommandReader(own_master, COMMANDS, TELEOP_NODE)
    rosmaster = []

    def resume():
        for pid in rosmaster:
            os.kill(pid, signal.SIGCONT)

    try:
        teleop = Process(own_master, "tavik_teleop", NAME)
        keyboard = Process(own_master, "tavik_teleop_userinput", NAME, tty=True)
        stream.start()
        wait_for(lambda: lists_both_nodes(own_master), 15, "both nodes to register")
        wait_subscribed(own_master.lookup_node(KEYBOARD_NODE), KEYS, TELEOP_NODE)
        rosmaster = process_children(own_master.proc.pid)
        stream.reset_gap()
        for pid in rosmaster:
            os.kill(pid, signal.SIGSTOP)
        wait_for(lambda: GONE in teleop.stderr() and GONE in keyboard.stderr(), 10, "both nodes to warn")
        delay = drive_and_stop(stream, keyboard, UP)
        pause = stream.gap()
        resume()
        wait_for(lambda: REJOINED in teleop.stdout() and REJOINED in keyboard.stdout(), 10, "the INFO lines")
        assert lists_both_nodes(own_master)
    finally:
        resume()
        stream.stop()
        statuses = [node.stop() for node in (teleop, keyboard) if node]
    assert statuses == [0, 0]
    figures("key to command while the master hung, ms", round(delay * 1000, 1))
    figures("longest pause between commands while the master hung, ms", round(pause * 1000, 1))
    assert delay < STALL, f"the key drove {delay:.3f} s after it was typed"
    assert pause < STALL, f"the commands paused {pause:.3f} s"


def test_nodes_stop_cleanly_while_the_master_is_away(own_master, figures):
    teleop = keyboard = None
    try:
        teleop = Process(own_master, "tavik_teleop", NAME)
        keyboard = Process(own_master, "tavik_teleop_userinput", NAME, tty=True)
        wait_for(lambda: lists_both_nodes(own_master), 15, "both nodes to register")
        own_master.stop()
        wait_for(lambda: not own_master.answers(), 10, "the master to be gone")
        wait_for(lambda: GONE in teleop.stderr() and GONE in keyboard.stderr(), 10, "both nodes to warn")
    finally:
        stopping = time.monotonic()
        statuses = [node.stop() for node in (teleop, keyboard) if node]
        stopped = time.monotonic() - stopping
    assert statuses == [0, 0]
    figures("seconds to stop both nodes", round(stopped, 2))


def test_no_warning_while_the_master_answers(own_master):
    """Each node asks the master about itself once a second; while it answers, neither says it does not."""
    teleop = keyboard = None
    try:
        teleop = Process(own_master, "tavik_teleop", NAME)
        keyboard = Process(own_master, "tavik_teleop_userinput", NAME, tty=True)
        wait_for(lambda: lists_both_nodes(own_master), 15, "both nodes to register")
        checks = lambda: min(own_master.calls("lookupNode", node) for node in (TELEOP_NODE, KEYBOARD_NODE))
        wait_for(lambda: checks() >= 3, 15, "three checks of each node to reach the master")
        assert GONE not in teleop.stderr() and GONE not in keyboard.stderr()
    finally:
        statuses = [node.stop() for node in (teleop, keyboard) if node]
    assert statuses == [0, 0]
