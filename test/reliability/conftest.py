"""Fixtures of the reliability suite: one private master for the session (the test process joins it
through rospy for its raw and key publishers), and the table of figures printed at the end."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "integration"))

import harness  # noqa: E402
from folders import session_folders, test_folders  # noqa: E402,F401
import streams  # noqa: E402


@pytest.fixture(scope="session")
def master():
    m = harness.Master().start()
    try:
        harness.ros_client(m)
        yield m
    finally:
        m.stop()


class Robot:
    """tavik_teleop and tavik_teleop_userinput (on a pty) for one robot name, under wall-clock time."""

    def __init__(self, master, name):
        self.name = name
        self.master = master
        self.teleop = harness.Process(master, "tavik_teleop", name)
        self.keyboard = self.stream = None
        try:
            self.keyboard = harness.Process(master, "tavik_teleop_userinput", name, tty=True)
            self.stream = streams.CommandStream(master, f"{name}/set_motors", f"/{name}_tavik_teleop").start()
            self.stream.wait_latest(harness.STOPPED)
            harness.wait_for(lambda: self.uri("_tavik_teleop_userinput"), 15, "the keyboard node to register")
            streams.wait_subscribed(
                self.uri("_tavik_teleop_userinput"), f"/{name}/teleop_input", f"/{name}_tavik_teleop"
            )
        except BaseException:
            self.close()  # a robot that did not come up is not left running
            raise

    def uri(self, suffix):
        return self.master.lookup_node(f"/{self.name}{suffix}")

    def state(self):
        """What a failed wait on this robot should tell: commands seen, and each node's state and logs."""
        count, latest, history = self.stream.snapshot()
        lines = [f"{count} commands read, the newest {latest}, {len(history)} changes"]
        for what, proc in (("tavik_teleop", self.teleop), ("tavik_teleop_userinput", self.keyboard)):
            status = proc.proc.poll()
            lines.append(f"{what}: {'running' if status is None else f'ended with {status}'}")
            lines += [f"  {line}" for line in (proc.stdout() + proc.stderr()).splitlines()[-8:]]
        return "\n".join(lines)

    def drive(self, speeds):
        mark = len(self.stream.snapshot()[2])
        self.keyboard.write(streams.CURSOR[speeds])
        self.stream.wait_change(speeds, mark)
        self.stream.wait_latest(harness.STOPPED)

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

    def start(name):
        started.append(Robot(master, name))
        return started[-1]

    yield start
    ends = []
    try:
        for robot in started:
            ends.append((robot.name, robot.stream.unexpected_commands(), robot.close()))
    finally:
        # A robot left running would keep a core busy for the rest of the session.
        for robot in started[len(ends) :]:
            robot.close()
    for name, unexpected, statuses in ends:
        assert not unexpected, f"{name}: commands outside the key rows and zero"
        assert statuses == (0, 0), f"{name}: exit statuses {statuses}"


@pytest.fixture
def figures(request):
    """Records a figure under the test's name: figures("max gap", "12.3 ms")."""

    def record(label, value):
        streams.FIGURES.append((request.node.name, label, value))

    return record


def pytest_terminal_summary(terminalreporter):
    if not streams.FIGURES:
        return
    terminalreporter.section("reliability figures")
    width = max(len(label) for _, label, _ in streams.FIGURES)
    current = None
    for test, label, value in streams.FIGURES:
        if test != current:
            terminalreporter.write_line(test)
            current = test
        terminalreporter.write_line(f"  {label:<{width}}  {value}")
