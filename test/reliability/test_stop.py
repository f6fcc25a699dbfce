"""Every orderly way out of tavik_teleop leaves the robot commanded zero speed, also for a subscriber
that was not reading at the moment of the stop; and the keyboard node ends on Ctrl-C or SIGTERM at
any moment of a burst of key repeat, on a loaded core."""
import itertools
import os
import random
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest
from ros_wire import subscribe

from vozevudu_testing.keys import CURSOR, STOPPED, UP
from vozevudu_testing.messages import COMMAND_LEN, SET_MOTORS_MD5, command_bytes
from vozevudu_testing.processes import Process, keyboard_in_terminal
from vozevudu_testing.tcpros import TcprosReader
from vozevudu_testing.terminal import HeldKey

ZERO_COMMAND = command_bytes(STOPPED)
TRIALS = int(os.environ.get("VOZEVUDU_STOP_TRIALS", "20"))


class LateReader(TcprosReader):
    """A subscriber of the commands that stops reading when told to, for a while, then reads on to the
    end of the stream: what it receives last is what the node's connection held when it ended."""

    def __init__(self, uri, topic):
        super().__init__()
        self.uri, self.topic = uri, topic
        self.reading = threading.Event()
        self.reading.set()
        self.data = bytearray()
        self.closed = threading.Event()

    def start(self):
        return self._read_when_linked(self._connect, self.topic, 15)

    def _connect(self):
        linked = subscribe(
            self.uri, "/vozevudu_late_reader", self.topic, SET_MOTORS_MD5, "motors/set_motors", 4096
        )
        if linked:
            self.sock = linked[0]
        return bool(linked)

    def _run(self):
        while not self._stop.is_set():
            if not self.reading.wait(0.05):
                continue
            try:
                chunk = self.sock.recv(1 << 16)
            except socket.timeout:
                continue
            except OSError:
                break
            if not chunk:
                break
            self.data += chunk
        self.closed.set()

    def pause(self, seconds):
        self.reading.clear()
        threading.Timer(seconds, self.reading.set).start()

    def last_command(self):
        frame = 4 + COMMAND_LEN
        usable = len(self.data) - len(self.data) % frame
        return bytes(4) + bytes(self.data[usable - frame + 8 : usable]) if usable else None


def rosnode_kill(robot, master):
    done = subprocess.run(
        ["rosnode", "kill", f"/{robot.name}_tavik_teleop"],
        env=master.env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=20,
    )
    assert done.returncode == 0, done.stdout + done.stderr


def replaced_by_a_node_of_the_same_name(robot, master):
    robot.replacement = Process(master, "tavik_teleop", robot.name)


STOP_WAYS = [
    pytest.param(lambda robot, master: robot.teleop.send_signal(signal.SIGINT), id="SIGINT"),
    pytest.param(lambda robot, master: robot.teleop.send_signal(signal.SIGTERM), id="SIGTERM"),
    pytest.param(lambda robot, master: robot.teleop.send_signal(signal.SIGHUP), id="SIGHUP"),
    pytest.param(rosnode_kill, id="rosnode-kill"),
    pytest.param(replaced_by_a_node_of_the_same_name, id="replaced"),
]


_halt_numbers = itertools.count(1)


@pytest.mark.parametrize("stop", STOP_WAYS)
def test_stopping_tavik_teleop_while_a_key_is_held_leaves_zero_speed(master, robots, stop, figures):
    robot = robots(f"halt{next(_halt_numbers)}")
    robot.replacement = None
    late = LateReader(robot.uri("_tavik_teleop"), f"/{robot.name}/set_motors").start()
    # Marked before the key is held: the change to Up can come before the next line runs.
    mark = len(robot.stream.snapshot()[2])
    held = HeldKey(robot.keyboard)
    try:
        try:
            robot.stream.wait_change(UP, mark)
        except AssertionError as e:
            raise AssertionError(f"{e}, with {held.sent} repeats of Up written\n{robot.state()}") from None
        late.pause(0.3)
        asked = time.monotonic()
        stop(robot, master)
        status = robot.teleop.wait(10)
        ended = time.monotonic()
        assert status == 0
        # Still held: only the node's own stop can have commanded zero.
        assert held.thread.is_alive()
        assert late.closed.wait(10), "the late reader saw the end of the stream"
    finally:
        held.release()
        late.stop()
        if robot.replacement:
            robot.replacement.stop()
    _, latest, history = robot.stream.snapshot()
    assert latest == STOPPED and bytes(4) + history[-1][2][4:] == ZERO_COMMAND
    assert robot.stream.speeds_since(mark)[-2:] == [UP, STOPPED]
    assert late.last_command() == ZERO_COMMAND, "a subscriber that was not reading got zero speed last"
    assert "stopping: zero speed commanded" in robot.teleop.stdout()
    figures("stop asked to exit", f"{(ended - asked) * 1000:.0f} ms")
    figures("stop asked to zero received", f"{(history[-1][0] - asked) * 1000:.0f} ms")


@pytest.fixture
def loaded_core():
    """One processor of this test's, kept busy by spinning processes for as long as the test runs, so
    that the node is often put aside in the middle of a pass."""
    core = max(os.sched_getaffinity(0))
    spinners = []
    try:
        for _ in range(2):
            spinners.append(Process(None, sys.executable, "-c", "while True: pass", stop_signal=signal.SIGKILL))
            os.sched_setaffinity(spinners[-1].pid, {core})
        yield core
    finally:
        for spinner in spinners:
            spinner.stop()


def ctrl_c(terminal):
    terminal.write(b"\x03")


def ctrl_c_twice(terminal):
    terminal.write(b"\x03")
    terminal.write(b"\x03")


def sigterm(terminal):
    terminal.proc.send_signal(signal.SIGTERM)


@pytest.mark.parametrize("stop", [ctrl_c, ctrl_c_twice, sigterm], ids=lambda f: f.__name__)
def test_keyboard_node_ends_at_any_moment_of_key_repeat(master, loaded_core, stop, figures):
    """The interrupt character throws away the terminal's unread input: a node told a moment before
    that a byte was ready must not wait in read() for one more."""
    rng = random.Random(stop.__name__)
    trials, slowest = TRIALS, 0.0
    for trial in range(trials):
        terminal = keyboard_in_terminal(master, f"storm{trial}")
        try:
            os.sched_setaffinity(terminal.pid, {loaded_core})
            repeat = threading.Event()

            def type_keys():
                # Faster than the node reads: it never waits in poll(), and the stop finds input queued.
                while not repeat.is_set():
                    os.write(terminal.pty_master, CURSOR[UP] * rng.randint(1, 20))

            typist = threading.Thread(target=type_keys, daemon=True)
            typist.start()
            time.sleep(rng.uniform(0.05, 0.3))
            repeat.set()
            typist.join(5)
            asked = time.monotonic()
            stop(terminal)
            try:
                status = terminal.proc.wait(5)
            except subprocess.TimeoutExpired:
                pytest.fail(f"trial {trial}: the node was still running 5 s after the stop, with no more keys")
            slowest = max(slowest, time.monotonic() - asked)
            assert status == 0, f"trial {trial}: status {status}"
            assert terminal.terminal_settings()[3] == terminal.initial_settings[3], f"trial {trial}: terminal left raw"
        finally:
            terminal.stop()
    figures(f"slowest stop to exit of {trials} trials", f"{slowest * 1000:.0f} ms")
