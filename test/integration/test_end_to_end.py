"""Both programs on the wall clock: cursor keys typed into the keyboard node's terminal drive the
motor commands of tavik_teleop, which stop half a second after the last key."""
import signal
import time

import pytest

from vozevudu_testing.keys import CURSOR, RIGHT, STOPPED, UP
from vozevudu_testing.processes import Process
from vozevudu_testing.tcpros import CommandReader
from vozevudu_testing.workspace import BIN

# The keyboard node stamps a key after reading it, so the stop comes at least half a second after
# the write; the reader times arrivals on the monotonic clock, the nodes use the wall clock, and
# this allows for the two drifting apart a little.
CLOCK_SLACK = 0.01


@pytest.fixture
def robot(master):
    """Starts tavik_teleop for a robot name; returns it and a reader of its commands, once that has
    the zero of a robot at rest. Both are stopped at the end of the test, as is any process the test
    adds to the list `started`."""
    started = []

    def start(name):
        teleop = Process(master, "tavik_teleop", name)
        started.append(teleop)
        reader = CommandReader(master, f"{name}/set_motors", node=f"/{name}_tavik_teleop").start()
        started.append(reader)
        reader.wait_latest(STOPPED)
        return teleop, reader

    start.started = started
    yield start
    for thing in reversed(started):
        thing.stop()


def test_cursor_keys_typed_in_the_terminal_drive_the_motors_then_stop(master, robot):
    name = "e2e"
    keyboard_node, teleop_node = f"/{name}_tavik_teleop_userinput", f"/{name}_tavik_teleop"
    teleop, reader = robot(name)
    keyboard = Process(master, "tavik_teleop_userinput", name, tty=True, ctty=True)
    robot.started.append(keyboard)
    # A key typed before tavik_teleop is connected reaches nobody.
    master.wait_sending(keyboard_node, f"/{name}/teleop_input", teleop_node)
    start = len(reader.snapshot()[2])

    keyboard.write(CURSOR[UP])
    reader.wait_latest(UP)
    typed = time.monotonic()
    keyboard.write(CURSOR[RIGHT])
    reader.wait_latest(RIGHT)
    reader.wait_latest(STOPPED)

    changes = reader.snapshot()[2][start:]
    speeds = [change[1] for change in changes]
    assert speeds[0] == UP and speeds[-2:] == [RIGHT, STOPPED]
    assert changes[-1][0] - typed >= 0.5 - CLOCK_SLACK, "stopped less than half a second after the last key"
    assert teleop.stdout().count("no key press; stopping movement") == speeds.count(STOPPED)

    keyboard.write(b"\x03")  # Ctrl-C in the keyboard node's terminal
    assert keyboard.wait(5) == 0
    assert keyboard.terminal_settings() == keyboard.initial_settings
    assert teleop.stop(signal.SIGINT) == 0


def test_a_cursor_key_piped_into_the_keyboard_node_drives(master, robot):
    """`printf '\\033[A' | tavik_teleop_userinput NAME`: the key is read once tavik_teleop has connected."""
    name = "e2epipe"
    _, reader = robot(name)
    start = len(reader.snapshot()[2])
    program = BIN / "tavik_teleop_userinput"
    keyboard = Process(master, "/bin/sh", "-c", f"printf '\\033[A' | exec {program} {name}")
    robot.started.append(keyboard)
    assert keyboard.wait(15) == 0
    reader.wait_change(UP, start, 5)
    reader.wait_latest(STOPPED)
