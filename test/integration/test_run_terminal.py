"""`make run` in a terminal window (tmux) as a supervisor or a person ends it other than by Ctrl-C:
SIGTERM or SIGHUP to the run (as `timeout` or a closed window sends them) stops it at once, with
tavik_teleop's zero, its stop and its verdict; SIGKILL of the run, also while it stops, leaves the
terminal as it found it (stty -g before and after) and nothing running; a status line that is killed
leaves the run its stop and its verdict; and a terminal with `stty tostop` set drives and stops as
any other."""
import os
import re
import signal

import pytest

from vozevudu_testing.graph import free_port
from vozevudu_testing.processes import alive, command_line, descendants, running_below
from vozevudu_testing.terminal import HeldKey
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.window import START_TIMEOUT, MakeWindow, status_row, status_row_or_none, window_env

VERDICT = "Stopped; the robot was last commanded zero speed."


@pytest.fixture
def window_of_run(project_ws):
    """make run NAME=name on a private graph of its own, in a tmux window; every window closed,
    and what its run started gone, at the end."""
    windows = []

    def start(name, before=":"):
        env = dict(
            os.environ,
            ROS_MASTER_URI=f"http://127.0.0.1:{free_port()}",
            ROS_IP="127.0.0.1",
            VOZEVUDU_WS=str(project_ws),
        )
        window = MakeWindow("run", name, window_env(env), before=before)
        windows.append(window)
        wait_for(lambda: status_row_or_none(window, name), START_TIMEOUT, "the status line")
        wait_for(lambda: status_row(window, name)[1].endswith("| guard"), 15, "the guard on the status line")
        window.remember_started()
        return window

    yield start
    for window in windows:
        window.close()


def drive_forward(window):
    """Up held until the run's monitor logs forward; the key, still held."""
    held = HeldKey(type_key=lambda: window.keys("Up"))
    try:
        wait_for(lambda: re.search(r"/set_motors: .* forward ", window.log()), 20, "the monitor to log forward")
    except BaseException:
        held.release()
        raise
    return held


def rows_of(window):
    return [row for row in window.screen() if row.strip()]


def stops_with_ctrl_c(window):
    """Ctrl-C ends the run with status 0, its stop and its true verdict, the terminal as it was."""
    window.keys("C-c")
    status = window.wait_exit(60)
    rows = rows_of(window)
    assert status == 0, rows
    assert "Stopping ..." in rows and rows[-1] == VERDICT, rows
    assert window.settings("after") == window.settings("before")


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_a_signal_to_the_run_stops_it_at_once_with_its_verdict(window_of_run, sig):
    name = f"runsig{sig}"
    window = window_of_run(name)
    held = drive_forward(window)
    try:
        os.kill(window.script_pid("run"), sig)
    finally:
        held.release()  # before the run ends: the shell's terminal would show the keys typed then
    # The stop itself takes a few seconds; a run that waits for the keys to end never stops.
    status = window.wait_exit(20)
    rows = rows_of(window)
    assert status == 2 and f"run] Error {128 + sig}" in rows[-1], rows  # make's words of the run's status
    assert "Stopping ..." in rows and rows[-2] == VERDICT, rows
    assert "stopping: zero speed commanded" in window.log()
    assert window.settings("after") == window.settings("before")


@pytest.mark.parametrize("when", ["driving", "stopping"])
def test_sigkill_of_the_run_leaves_the_terminal_as_it_was_and_nothing_running(window_of_run, when):
    """SIGKILL while the keys drive (echo is off), or while the run stops (Ctrl-C's interrupt
    character is off as well): the terminal is put back as the shell had it."""
    name = f"runkill{when[0]}"
    window = window_of_run(name)
    held = drive_forward(window)
    try:
        script = window.script_pid("run")
        if when == "stopping":
            window.keys("C-c")
            wait_for(lambda: "Stopping ..." in rows_of(window), 20, "the run to stop")
        everything = set(descendants(script))
        os.kill(script, signal.SIGKILL)
    finally:
        held.release()
    assert window.wait_exit(20) != 0
    before = window.settings("before")
    wait_for(lambda: window.stty() == before, 10, f"the terminal's settings back to {before}")
    for pid in sorted(everything):
        wait_for(lambda: not alive(pid), 20, f"pid {pid} ({command_line(pid)}) to end after the kill")


def test_a_status_line_killed_leaves_the_run_its_stop_and_verdict(window_of_run):
    name = "runlinekill"
    window = window_of_run(name)
    line = wait_for(lambda: running_below(window.pane_pid, b"status_line.py"), 10, "the status line's process")[0]
    os.kill(line, signal.SIGKILL)
    held = drive_forward(window)  # the keys drive on
    held.release()
    stops_with_ctrl_c(window)


def test_a_terminal_with_tostop_drives_and_stops(window_of_run):
    """`stty tostop`: the status line, which writes from the script's process group while the
    keyboard node has the terminal, neither stops itself nor make."""
    name = "runtostop"
    window = window_of_run(name, before="stty tostop")
    held = drive_forward(window)
    try:
        wait_for(lambda: " | \u2191 forward | " in status_row(window, name)[1], 10, "forward on the status line")
    finally:
        held.release()
    stops_with_ctrl_c(window)
