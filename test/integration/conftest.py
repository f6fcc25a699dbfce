"""Fixtures shared by the integration tests: one private master for the session, and the programs
under simulated time."""
import pytest

import harness


@pytest.fixture(scope="session")
def master():
    m = harness.Master().start()
    try:
        harness.ros_client(m)  # the test process joins before any node sets /use_sim_time
        yield m
    finally:
        m.stop()


@pytest.fixture
def sim_clock(master):
    clock = harness.SimClock(master, start=1000.0)
    yield clock
    clock.stop()


class Teleop:
    """tavik_teleop for one robot under simulated time, with a key publisher and a command reader."""

    def __init__(self, master, clock, name):
        self.name = name
        self.clock = clock
        master.set_param("/use_sim_time", True)
        self.proc = harness.Process(master, "tavik_teleop", name)
        harness.wait_for(lambda: f"/{name}_tavik_teleop" in master.subscribers("/clock"), 15, "the /clock subscription")
        master.delete_param("/use_sim_time")
        self.keys = harness.KeyPublisher(master, name)
        self.keys.wait_connected()
        self.reader = harness.CommandReader(master, f"{name}/set_motors", node=f"/{name}_tavik_teleop").start()
        self.reader.wait_latest(harness.STOPPED)

    def press(self, key, at):
        self.keys.send(key, self.clock.stamp(at))

    def stop_lines(self):
        return self.proc.stdout().count("no key press; stopping movement")

    def close(self):
        self.reader.stop()
        self.keys.stop()
        return self.proc.stop()


@pytest.fixture
def teleop_factory(master, sim_clock):
    started = []

    def start(name="r1"):
        t = Teleop(master, sim_clock, name)
        started.append(t)
        return t

    yield start
    for t in started:
        t.close()


@pytest.fixture
def teleop(teleop_factory):
    return teleop_factory("r1")
