"""The motor guard next to the robot's driver: tavik_teleop killed while a key is held leaves the robot
commanded zero all the same, a live tavik_teleop is never interrupted, and a new one drives at once."""
import itertools
import os
import signal
import time

import pytest

from vozevudu_testing.keys import STOPPED, UP
from vozevudu_testing.messages import command_bytes
from vozevudu_testing.processes import Process
from vozevudu_testing.rospy_driver import RospyDriver
from vozevudu_testing.tcpros import CommandReader
from vozevudu_testing.terminal import HeldKey
from vozevudu_testing.waiting import wait_for

GONE = "no command for 0.25 s: the teleop is gone; commanded zero speed"

# tavik_teleop as it runs by itself, and as the launch file starts it.
RATES = [pytest.param((), id="back-to-back"), pytest.param(("_rate:=100",), id="100-a-second")]

_names = itertools.count(1)


def hold_for(held, repeats, timeout=20.0):
    """Waits until the held key has repeated this many more times: the key drives meanwhile."""
    start = held.sent
    wait_for(lambda: held.sent >= start + repeats, timeout, f"{repeats} repeats of the key")


def first_change(driver, speeds, after, publisher=None):
    """The driver's first change to speeds at or after monotonic time after (from publisher, if given)."""
    for when, seen, by in driver.changes():
        if when >= after and seen == speeds and publisher in (None, by):
            return when, by
    return None


@pytest.mark.parametrize("rate", RATES)
def test_sigkill_while_driving_brings_the_guards_zero_and_a_new_teleop_drives_at_once(master, robots, rate, figures):
    robot = robots(f"guard{next(_names)}", *rate)
    name = robot.name
    guard = Process(master, "motor_guard", name)
    guard_stream = driver = held = None
    try:
        guard_stream = CommandReader(master, f"{name}/set_motors", node=f"/{name}_motor_guard").start()
        # A subscriber with the default hints, as a driver subscribes: its zero is what counts.
        driver = RospyDriver(master, name, work_us=0, publishers=2).wait_ready()
        held = HeldKey(robot.keyboard)
        robot.stream.wait_change(UP, 0)
        hold_for(held, 30)
        assert guard_stream.snapshot()[0] == 0, "the guard published while tavik_teleop drove"
        assert first_change(driver, UP, 0, f"/{name}_tavik_teleop")

        killed = time.monotonic()
        os.kill(robot.teleop.pid, signal.SIGKILL)
        robot.expected_statuses = (-signal.SIGKILL, 0)
        robot.teleop.wait(10)
        wait_for(lambda: first_change(driver, STOPPED, killed), 5, "the driver to get zero")
        stopped_at, by = first_change(driver, STOPPED, killed)
        assert by == f"/{name}_motor_guard"
        assert stopped_at - killed < 0.5, f"zero {stopped_at - killed:.3f} s after the kill"
        figures("SIGKILL to zero at the driver", f"{(stopped_at - killed) * 1000:.0f} ms")
        # The test's own reader of the guard may take the zero a moment after the driver.
        wait_for(lambda: guard_stream.snapshot()[0] >= 1, 5, "the guard's zero at the test's reader")
        _, latest, history = guard_stream.snapshot()
        assert [bytes(4) + change[2][4:] for change in history] == [command_bytes(STOPPED)], "one zero, every motor set"
        wait_for(lambda: GONE in guard.stderr(), 5, "the guard's warning")

        # A new tavik_teleop drives at once, the key still held, and the guard lets it. The fixture
        # stops it, and checks its exit status, as the robot's.
        robot.teleop = Process(master, "tavik_teleop", name, *rate)
        robot.expected_statuses = (0, 0)
        master.wait_sending(f"/{name}_tavik_teleop_userinput", f"/{name}/teleop_input", f"/{name}_tavik_teleop")
        wait_for(lambda: first_change(driver, UP, stopped_at, f"/{name}_tavik_teleop"), 10, "the new teleop to drive")
        hold_for(held, 30)
        held.release()
        wait_for(
            lambda: first_change(driver, STOPPED, stopped_at, f"/{name}_tavik_teleop"), 5, "the new teleop's stop"
        )
        assert guard_stream.snapshot()[0] == 1, "the guard published again while a teleop drove or stopped"
        assert guard.stderr().count(GONE) == 1
    finally:
        if held:
            held.release()
        for reader in (guard_stream, driver):
            if reader:
                reader.stop()
        guard_status = guard.stop()
    assert guard_status == 0, guard.stderr()
    assert "commands come" not in guard.stderr(), "warned of gaps in a steady stream"


def test_guard_stopped_just_after_the_teleop_was_killed_still_commands_zero(master, robots):
    """roslaunch stops every node at once: a guard asked to stop a moment after tavik_teleop died is the
    last one left to stop the robot."""
    robot = robots(f"guard{next(_names)}", "_rate:=100")
    name = robot.name
    guard = Process(master, "motor_guard", name, "_timeout:=1.5")
    guard_stream = held = None
    try:
        guard_stream = CommandReader(master, f"{name}/set_motors", node=f"/{name}_motor_guard").start()
        master.wait_sending(f"/{name}_tavik_teleop", f"/{name}/set_motors", f"/{name}_motor_guard")
        held = HeldKey(robot.keyboard)
        robot.stream.wait_change(UP, 0)
        hold_for(held, 10)
        os.kill(robot.teleop.pid, signal.SIGKILL)
        robot.expected_statuses = (-signal.SIGKILL, 0)
        robot.teleop.wait(10)
        guard.send_signal(signal.SIGINT)
        assert guard.wait(10) == 0
        assert guard_stream.snapshot()[1] == STOPPED
        assert "no command for 1.5 s: the teleop is gone; commanded zero speed" in guard.stderr()
    finally:
        if held:
            held.release()
        if guard_stream:
            guard_stream.stop()
        guard.stop()


def test_guard_warns_once_when_commands_come_further_apart_than_half_its_timeout(master):
    guard = Process(master, "motor_guard", "guardslow", "_timeout:=1.0")
    teleop = None
    try:
        teleop = Process(master, "tavik_teleop", "guardslow", "_rate:=1.5")
        wait_for(lambda: "commands come" in guard.stderr(), 15, "the guard's warning of the gaps")
        # Four more commands, well apart: still one warning.
        stream = CommandReader(master, "guardslow/set_motors", node="/guardslow_tavik_teleop").start()
        try:
            stream.wait_more(4, 15)
        finally:
            stream.stop()
        assert guard.stderr().count("commands come") == 1
        assert "the teleop is gone" not in guard.stderr(), "zero speed needs no guard's zero"
    finally:
        statuses = teleop.stop() if teleop else None, guard.stop()
    assert statuses == (0, 0)
