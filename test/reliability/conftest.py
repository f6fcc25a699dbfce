"""Fixtures of the reliability suite: both nodes of a robot under wall-clock time, and the table of
figures printed at the end (the master and the temporary folders: test/conftest.py)."""
import pytest

from vozevudu_testing.keys import CURSOR, STOPPED
from vozevudu_testing.processes import Process
from vozevudu_testing.tcpros import CommandReader

# (test, label, value) for the table printed at the end of the run.
FIGURES = []


class Robot:
    """tavik_teleop (with teleop_args after the robot name) and tavik_teleop_userinput (on a pty) for
    one robot name, under wall-clock time."""

    def __init__(self, master, name, teleop_args=()):
        self.name = name
        self.master = master
        self.teleop = Process(master, "tavik_teleop", name, *teleop_args)
        self.expected_statuses = (0, 0)  # of tavik_teleop and the keyboard node: a test that kills one says so
        self.keyboard = self.stream = None
        try:
            self.keyboard = Process(master, "tavik_teleop_userinput", name, tty=True)
            self.stream = CommandReader(master, f"{name}/set_motors", f"/{name}_tavik_teleop").start()
            self.stream.wait_latest(STOPPED)
            master.wait_sending(f"/{name}_tavik_teleop_userinput", f"/{name}/teleop_input", f"/{name}_tavik_teleop")
        except BaseException:
            self.close()  # a robot that did not come up is not left running
            raise

    def uri(self, suffix):
        return self.master.lookup_node(f"/{self.name}{suffix}")

    def state(self):
        """What a failed wait on this robot should tell: commands seen, and each node's state and logs."""
        count, latest, history = self.stream.snapshot()
        lines = [
            f"{count} commands read, the newest {latest}, {len(history)} changes; nothing arrived for "
            f"{self.stream.silence():.1f} s (the last command read: roscpp's number {self.stream.last_seq})"
        ]
        for what, proc in (("tavik_teleop", self.teleop), ("tavik_teleop_userinput", self.keyboard)):
            status = proc.proc.poll()
            lines.append(f"{what}: {'running' if status is None else f'ended with {status}'}")
            lines += [f"  {line}" for line in (proc.stdout() + proc.stderr()).splitlines()[-8:]]
        return "\n".join(lines)

    def drive(self, speeds):
        mark = len(self.stream.snapshot()[2])
        self.keyboard.write(CURSOR[speeds])
        try:
            self.stream.wait_change(speeds, mark)
            self.stream.wait_latest(STOPPED)
        except AssertionError as e:
            # tavik_teleop's log tells whether it drove and stopped; the reader's silence whether the
            # commands reached the test.
            raise AssertionError(f"{e}\n{self.state()}") from None

    def close(self):
        try:
            if self.stream:
                self.stream.stop()
        finally:
            statuses = self.teleop.stop(), self.keyboard.stop() if self.keyboard else None
        return statuses


@pytest.fixture
def robots(master):
    started = []

    def start(name, *teleop_args):
        started.append(Robot(master, name, teleop_args))
        return started[-1]

    yield start
    ends = []
    try:
        for robot in started:
            ends.append((robot.name, robot.stream.unexpected_commands(), robot.close(), robot.expected_statuses))
    finally:
        # A robot left running would keep a core busy for the rest of the session.
        for robot in started[len(ends) :]:
            robot.close()
    for name, unexpected, statuses, expected in ends:
        assert not unexpected, f"{name}: commands outside the key rows and zero"
        assert statuses == expected, f"{name}: exit statuses {statuses}"


@pytest.fixture
def figures(request):
    """Records a figure under the test's name: figures("max gap", "12.3 ms")."""

    def record(label, value):
        FIGURES.append((request.node.name, label, value))

    return record


def pytest_terminal_summary(terminalreporter):
    if not FIGURES:
        return
    terminalreporter.section("reliability figures")
    width = max(len(label) for _, label, _ in FIGURES)
    current = None
    for test, label, value in FIGURES:
        if test != current:
            terminalreporter.write_line(test)
            current = test
        terminalreporter.write_line(f"  {label:<{width}}  {value}")
