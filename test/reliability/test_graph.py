"""Several robots on one graph, a second node started under a name already in use, and subscribers
that come and go or stop reading."""
import fcntl
import struct
import termios
import time

import pytest
from ros_wire import subscribe

from vozevudu_testing.graph import sending_to, wait_subscribed
from vozevudu_testing.keys import DOWN, LEFT, RIGHT, STOPPED, UP
from vozevudu_testing.messages import SET_MOTORS_MD5
from vozevudu_testing.processes import Process
from vozevudu_testing.tcpros import CommandReader
from vozevudu_testing.waiting import wait_for

# A pause in the commands that a person would notice (a key counts half a second), far above what
# a loaded 2-core machine shows the test's reader.
STALL = 0.5


# At the launch file's rate, as several robots run on one graph: two back-to-back tavik_teleop with
# their readers can take a 2-core machine's every cycle for a minute and more, the test's own reader
# and the master included (a single back-to-back robot is what the other tests here stress).
def test_keys_for_one_robot_never_move_the_other(robots, figures):
    r1, r2 = robots("r1", "_rate:=100"), robots("r2", "_rate:=100")
    r1.drive(UP)
    r2.drive(DOWN)
    r1.drive(LEFT)
    assert r1.stream.speeds_since(0) == [STOPPED, UP, STOPPED, LEFT, STOPPED]
    assert r2.stream.speeds_since(0) == [STOPPED, DOWN, STOPPED]
    figures("commands received r1 / r2", f"{r1.stream.snapshot()[0]} / {r2.stream.snapshot()[0]}")


@pytest.mark.parametrize("program", ["tavik_teleop", "tavik_teleop_userinput"])
def test_a_second_node_of_the_same_name_replaces_the_first(master, robots, program, figures):
    robot = robots("dup")
    first = robot.teleop if program == "tavik_teleop" else robot.keyboard
    suffix = "_" + program
    old_uri = robot.uri(suffix)
    old_links = sending_to(robot.uri("_tavik_teleop_userinput"), "/dup/teleop_input", "/dup_tavik_teleop")
    second = Process(master, program, "dup", tty=program == "tavik_teleop_userinput")
    started = time.monotonic()
    try:
        status = first.wait(15)
        replaced_after = time.monotonic() - started
        assert status == 0, f"the replaced {program} ended with status {status}"
        assert "new node registered with same name" in first.stdout() + first.stderr()
        assert robot.uri(suffix) not in (None, old_uri)
        if program == "tavik_teleop":
            robot.stream.stop()
            robot.teleop = second
            robot.stream = CommandReader(master, "dup/set_motors", "/dup_tavik_teleop").start()
        else:
            assert termios.tcgetattr(first.pty_master)[3] & termios.ICANON, "the replaced node put its terminal back"
            robot.keyboard = second
        wait_subscribed(
            robot.uri("_tavik_teleop_userinput"), "/dup/teleop_input", "/dup_tavik_teleop", besides=old_links
        )
        robot.drive(RIGHT)
    finally:
        if robot.teleop is not second and robot.keyboard is not second:
            second.stop()
    figures(f"replaced {program}: second one started to the first's exit", f"{replaced_after * 1000:.0f} ms")


def test_subscribers_that_come_and_go_never_stall_the_commands(master, robots, figures):
    """A subscriber that goes away while tavik_teleop is busy publishing must not stop its stream: a
    consumer that restarts, or a link that drops, leaves the other consumers and the stop working."""
    robot = robots("churn")
    rounds = 150
    robot.stream.reset_gap()
    for i in range(rounds):
        reader = CommandReader(master, "churn/set_motors", node="/churn_tavik_teleop", caller_id=f"/churn{i}")
        try:
            reader.start()
            reader.wait_more(500, timeout=10)
        finally:
            reader.stop()
    churn_gap = robot.stream.gap()
    robot.stream.wait_more(1000)
    robot.drive(UP)
    figures(f"longest pause in the command stream while {rounds} subscribers came and went", f"{churn_gap * 1000:.1f} ms")
    assert churn_gap < STALL, f"the commands paused {churn_gap:.3f} s while subscribers came and went"


def test_a_subscriber_that_stops_reading_never_holds_the_others(master, robots, figures):
    """tavik_teleop paces its loop by roscpp's transport thread: a subscriber whose socket is full
    must not hold that pace, or one stuck consumer would freeze driving for every other one."""
    robot = robots("stuck")
    uri = robot.uri("_tavik_teleop")
    linked = wait_for(
        lambda: subscribe(uri, "/stuck_reader", "/stuck/set_motors", SET_MOTORS_MD5, "motors/set_motors", 4096),
        15,
        "a connection that is never read",
    )
    stuck = linked[0]
    try:

        def pending():
            return struct.unpack("i", fcntl.ioctl(stuck.fileno(), termios.FIONREAD, b"\0\0\0\0"))[0]

        def full():
            before = pending()
            robot.stream.wait_more(20000)
            return before > 0 and pending() == before

        wait_for(full, 30, "the unread connection to fill", interval=0.1)
        robot.drive(UP)
        robot.drive(LEFT)
        figures("bytes waiting unread", pending())
    finally:
        stuck.close()
