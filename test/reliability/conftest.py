"""Fixtures of the reliability suite: one private master for the session (the test process joins it
through rospy for its raw and key publishers), and the table of figures printed at the end."""
import pathlib
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "integration"))

import harness  # noqa: E402
import streams  # noqa: E402


@pytest.fixture(scope="session")
def master():
    m = harness.Master().start()
    harness.ros_client(m)
    yield m
    m.stop()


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
