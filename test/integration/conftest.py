"""Fixtures of the integration tests: the simulated clock, tavik_teleop under it, and the project's
own build workspace (the master and the temporary folders: test/conftest.py)."""
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from vozevudu_testing.graph import KeyPublisher, SimClock
from vozevudu_testing.keys import STOPPED
from vozevudu_testing.processes import Process, close_each
from vozevudu_testing.tcpros import CommandReader
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.workspace import DEVEL, REPO, WS


@pytest.fixture(scope="session")
def project_ws():
    """The project's own build workspace (what scripts/build makes; `make run` and `make install`
    use it): the one the tests run from, when it is that; else a fresh one, removed afterwards."""
    for candidate in (WS, DEVEL.parent):
        if (candidate / ".vozevudu_workspace").is_file() and (candidate / "devel").is_dir():
            yield candidate
            return
    ws = tempfile.mkdtemp(prefix="vozevudu-project-ws-")
    try:
        done = subprocess.run(
            ["bash", str(REPO / "scripts" / "build")],
            env=dict(os.environ, VOZEVUDU_WS=ws),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=1200,
        )
        assert done.returncode == 0, done.stdout.decode(errors="replace")[-3000:] + done.stderr.decode(errors="replace")
        yield pathlib.Path(ws)
    finally:
        shutil.rmtree(ws, ignore_errors=True)


@pytest.fixture
def sim_clock(master):
    clock = SimClock(master, start=1000.0)
    yield clock
    clock.stop()


class Teleop:
    """tavik_teleop for one robot under simulated time (clock: its publisher; None for one of the
    test's own making), or with sim_time=False under the wall clock, with a key publisher and a
    command reader. args go to tavik_teleop after the robot name. With a clock or under the wall
    clock it has commanded zero speed when this returns; under simulated time without a clock,
    nothing yet."""

    def __init__(self, master, clock, name, *args, sim_time=True):
        self.name = name
        self.clock = clock
        self.master = master
        # roscpp leaves each _param:= on the master: later nodes of the same name would find it.
        self.private_params = [f"/{name}_tavik_teleop/{arg[1:].split(':=')[0]}" for arg in args if arg.startswith("_")]
        self.proc = self.keys = self.reader = None
        self.sim_time_set = False  # /use_sim_time is on the master shared by the tests: never left there
        try:
            if sim_time:
                self.sim_time_set = True
                master.set_param("/use_sim_time", True)
            self.proc = Process(master, "tavik_teleop", name, *args)
            if sim_time:
                wait_for(
                    lambda: f"/{name}_tavik_teleop" in master.subscribers("/clock"), 15, "the /clock subscription"
                )
                master.delete_param("/use_sim_time")
                self.sim_time_set = False
            self.keys = KeyPublisher(master, name)
            self.keys.wait_connected()
            self.reader = CommandReader(master, f"{name}/set_motors", node=f"/{name}_tavik_teleop").start()
            if clock or not sim_time:
                self.reader.wait_latest(STOPPED)
            # else simulated time stands at zero until a /clock comes: the node commands nothing yet.
        except BaseException:
            self.close()  # a node that did not come up is not left spinning
            raise

    def set_clock_before_a_key(self, t):
        """Moves the clock to t, and lets the node take the new time in before a key comes: a key counts
        from its arrival by the node's clock at the latest, and the clock and the keys arrive over
        connections of their own, in either order. Some thousands of passes later the clock has come."""
        self.clock.set(t)
        self.reader.wait_more(2000)

    def press(self, key, at):
        self.keys.send(key, self.clock.stamp(at))

    def stop_lines(self):
        return self.proc.stdout().count("no key press; stopping movement")

    def close(self):
        code = None
        try:
            close_each([self.reader, self.keys], lambda part: part and part.stop())
        finally:
            try:
                if self.proc:
                    code = self.proc.stop()
            finally:
                if self.sim_time_set:
                    self.master.delete_param("/use_sim_time")
                    self.sim_time_set = False
                for param in self.private_params:
                    self.master.delete_param(param)
        return code


def _teleops(master, clock):
    """Starts Teleops on the clock; each is closed when the test ends."""
    started = []

    def start(name="r1", *args, sim_time=True):
        t = Teleop(master, clock, name, *args, sim_time=sim_time)
        started.append(t)
        return t

    yield start
    close_each(started, Teleop.close)


@pytest.fixture
def teleop_factory(master, sim_clock):
    yield from _teleops(master, sim_clock)


@pytest.fixture
def teleop_without_test_clock(master):
    """Teleops without the test's SimClock: under simulated time whose /clock comes from elsewhere (a
    replay, a process of the test's), or with sim_time=False under the wall clock."""
    yield from _teleops(master, None)


@pytest.fixture
def teleop(teleop_factory):
    return teleop_factory("r1")
