"""`make run` in a terminal window (tmux) as a supervisor or a person ends it other than by Ctrl-C:
SIGTERM or SIGHUP to the run's script or to make (as `timeout` or a closed window sends them) stops
it at once, with tavik_teleop's zero, its stop and its verdict; SIGKILL of the run, also while it
stops, leaves the robot commanded zero, the terminal as it found it (stty -g before and after) and
nothing running; keys still typed after each signal change none of that; a status line that is
killed leaves the run its stop and its verdict; and a terminal with `stty tostop` set drives and
stops as any other."""
import os
import re
import signal
import time

import pytest

from vozevudu_testing.graph import free_port
from vozevudu_testing.processes import alive, command_line, descendants, process_stat, running_below, start_time
from vozevudu_testing.terminal import HeldKey
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.window import START_TIMEOUT, MakeWindow, status_row, status_row_or_none, window_env

VERDICT = "Stopped; the robot was last commanded zero speed."
TYPED_AFTER = 0.2  # seconds a held key goes on being typed after the signal, as a finger on it does
# A stop "at once": well within this, where one that waits for something (the keys to end, a poll of
# a few seconds) is not. The run's figures for the stop itself are bench/bench_stop.py's.
AT_ONCE = 3.0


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


def make_pid(window):
    return int(process_stat(window.script_pid("run"))[1])


@pytest.mark.parametrize("whom", ["script", "make"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=["SIGTERM", "SIGHUP"])
def test_a_signal_to_the_run_stops_it_at_once_with_its_verdict(window_of_run, sig, whom):
    """make passes SIGTERM on to the script, but on SIGHUP only waits for it: the script sees that
    make took it, and stops as for its own."""
    name = f"runsig{sig}{whom[0]}"
    window = window_of_run(name)
    held = drive_forward(window)
    try:
        os.kill(window.script_pid("run") if whom == "script" else make_pid(window), sig)
        time.sleep(TYPED_AFTER)  # the finger still on the key
    finally:
        held.release()
    status = window.wait_exit(AT_ONCE)
    rows = rows_of(window)
    if whom == "script":
        assert status == 2 and f"run] Error {128 + sig}" in rows[-1], rows  # make's words of the run's status
        assert rows[-2] == VERDICT, rows
    else:
        assert status == 128 + sig, rows  # make itself ends by the signal, once the run has stopped
        assert VERDICT in rows, rows
    assert "Stopping ..." in rows, rows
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
        everything = {(pid, start_time(pid)) for pid in descendants(script)}
        os.kill(script, signal.SIGKILL)
        time.sleep(TYPED_AFTER)  # the finger still on the key
    finally:
        held.release()
    assert window.wait_exit(20) == 2  # make's status for a recipe killed
    before = window.settings("before")
    wait_for(lambda: window.stty() == before, 10, f"the terminal's settings back to {before}")
    # tavik_teleop commanded zero on its way out: asked by the terminal keeper, or by the stop before.
    wait_for(lambda: "stopping: zero speed commanded" in window.log(), 10, "tavik_teleop's zero")
    for pid, start in sorted(everything):
        wait_for(lambda: not alive(pid) or start_time(pid) != start, 20, f"pid {pid} ({command_line(pid)}) to end")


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
