"""Fixtures of both suites: one private master for the session, and temporary folders that are
removed with everything in them: those made during a test when it ends, those of the session's own
fixtures (masters, hosts) when the session ends. Under a sanitizer (VOZEVUDU_SANITIZER, scripts/test)
the tests marked timed are skipped."""
import os
import signal
import tempfile

import pytest

from vozevudu_testing.folders import temporary_folders_in
from vozevudu_testing.graph import Master, ros_client


def _interrupt(signum, frame):
    raise KeyboardInterrupt(f"stopped by signal {signum}")


def pytest_configure(config):
    """A run stopped by SIGTERM or SIGHUP (a kill of make test, a closed terminal, a CI timeout) ends
    as one stopped by Ctrl-C does: pytest then tears down every fixture still set up, so each stops
    the masters and programs it started before the run exits."""
    for signum in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, _interrupt)


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("VOZEVUDU_SANITIZER"):
        return
    skip = pytest.mark.skip(reason="its bound is a time, which a sanitizer's slowdown alone can miss")
    for item in items:
        if item.get_closest_marker("timed"):
            item.add_marker(skip)


@pytest.fixture(scope="session", autouse=True)
def session_folders():
    """Temporary folders of the session's own fixtures, removed at its end."""
    with temporary_folders_in() as folder:
        yield folder


@pytest.fixture(autouse=True)
def test_folders(session_folders):
    """Temporary folders made during a test (programs' output, logs), removed when it ends."""
    with temporary_folders_in(session_folders) as folder:
        yield folder


@pytest.fixture(autouse=True)
def own_ros_home(request, test_folders):
    """The programs a test starts on the session's master get a ROS home of the test's own, removed
    with it: none finds what a program of another test kept there (tavik_teleop's learned key
    repeat), and programs of one test, started one after the other, share it as on one machine."""
    if "master" not in request.fixturenames:
        yield None
        return
    master = request.getfixturevalue("master")
    session_home = master.env["ROS_HOME"]
    master.env["ROS_HOME"] = tempfile.mkdtemp(prefix="vozevudu-ros-home-")
    try:
        yield master.env["ROS_HOME"]
    finally:
        master.env["ROS_HOME"] = session_home


@pytest.fixture(scope="session")
def master():
    """roscore on a free port for the session; the test process joins it through rospy before any
    node sets /use_sim_time, for its clock, key and raw publishers."""
    m = Master().start()
    try:
        ros_client(m)
        yield m
    finally:
        m.stop()
