"""The live status line of `make run` and `make keys`, in a terminal window as a person sees it
(tmux): it comes as the last line, says what the robot is commanded and who listens, is rewritten
in place while keys drive (the screen does not scroll), never shows typed keys, and is gone after
Ctrl-C, which still ends the run with status 0, its true verdict and the terminal as it was. A wider
window gets the line at its new width."""
import os
import shutil
import tempfile
import threading
import time
import types

import pytest

from vozevudu_testing.graph import free_port
from vozevudu_testing.processes import Process, TmuxTerminal, descendants
from vozevudu_testing.rospy_driver import RospyDriver
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.workspace import REPO

START_TIMEOUT = 240  # installing and building come first; in a built workspace a few seconds
# make TARGET, with the terminal's settings before and after it and its exit status in files of the
# folder $1 (tmux's own word of a command's end comes late at times).
MAKE_IN_A_WINDOW = (
    'stty -g >"$1/before"; make -s "$2" NAME="$3" >"$4"; status=$?; stty -g >"$1/after"; echo $status >"$1/status"'
)


class Window(TmuxTerminal):
    """`make -s TARGET NAME=name` in a tmux window of its own, with a folder of its own for the
    terminal's settings and the run's logs. output: where make's standard output goes (the window's
    terminal by default)."""

    def __init__(self, target, name, env, width, output="/dev/stdout"):
        self.folder_of_run = tempfile.mkdtemp(prefix="vozevudu-status-")
        env = dict(env, ROS_HOME=self.folder_of_run, VOZEVUDU_LOG_DIR=self.folder_of_run)
        command = ["bash", "-c", MAKE_IN_A_WINDOW, "bash", self.folder_of_run, target, name, output]
        try:
            super().__init__(command, env, width=width, cwd=REPO)
        except BaseException:
            shutil.rmtree(self.folder_of_run, ignore_errors=True)
            raise

    def settings(self, when):
        with open(os.path.join(self.folder_of_run, when)) as settings:
            return settings.read()

    def exit_status(self):
        """make's exit status once it has ended, else None."""
        try:
            with open(os.path.join(self.folder_of_run, "status")) as status:
                text = status.read()
        except FileNotFoundError:
            return None
        return int(text) if text.endswith("\n") else None

    def close(self):
        try:
            super().close()
        finally:
            shutil.rmtree(self.folder_of_run, ignore_errors=True)


def window_env(ros_env, **changes):
    env = {k: v for k, v in ros_env.items() if k not in ("MAKEFLAGS", "TERM", "TMUX", "ROS_HOSTNAME")}
    env.update(PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""), LC_ALL="C.UTF-8")
    env.update(changes)
    return env


def status_row(window, name):
    """(the rows above the status line, the status line) as the window shows them."""
    rows = window.screen()
    while rows and not rows[-1].strip():
        rows.pop()
    assert rows and rows[-1].startswith(f"{name} | "), f"no status line last: {rows}"
    return rows[:-1], rows[-1]


def hold_up(window, stop):
    """Types Up every 30 ms, as key repeat does, on a thread, until stop is set."""

    def repeat():
        deadline = time.monotonic() + 60
        while not stop.is_set() and time.monotonic() < deadline:
            window.keys("Up")
            stop.wait(0.03)

    thread = threading.Thread(target=repeat, daemon=True)
    thread.start()
    return thread


def drive_and_release(window, name, motion="forward"):
    """Holds Up until the status line says motion, for a second more, and releases it until it says
    stopped, while making sure that the screen above the line stays as it was and never scrolls,
    and that no line is printed (the line is rewritten with a carriage return alone)."""
    above, _ = status_row(window, name)
    scrolled = window.history_size()
    newlines = window.raw().count(b"\n")
    stop = threading.Event()
    holding = hold_up(window, stop)
    try:
        started = time.monotonic()
        wait_for(lambda: f" | {motion} | " in status_row(window, name)[1], 10, f"the status to say {motion}")
        shown_after = time.monotonic() - started
        until = time.monotonic() + 1.0
        while time.monotonic() < until:
            assert status_row(window, name)[0] == above
            assert window.history_size() == scrolled, "the screen scrolled while the keys drove"
    finally:
        stop.set()
        holding.join(5)
    wait_for(lambda: " | stopped | 0 0 0 0" in status_row(window, name)[1], 5, "the status to say stopped")
    assert status_row(window, name)[0] == above
    assert window.history_size() == scrolled
    assert window.raw().count(b"\n") == newlines, "lines were printed while the keys drove"
    return shown_after


def stop_with_ctrl_c(window, name):
    window.keys("C-c")
    try:
        wait_for(lambda: window.exit_status() is not None, 60, "the command to end")
    except AssertionError as error:
        raise AssertionError("\n".join([str(error), *window.screen()])) from None
    status = window.exit_status()
    rows = [row for row in window.screen() if row.strip()]
    assert not [row for row in rows if row.startswith(f"{name} | ")], f"the status line stayed: {rows}"
    assert window.settings("after") == window.settings("before")
    return status, rows


@pytest.mark.parametrize(
    "width,changes",
    [(80, {}), (40, {"NO_COLOR": "1", "LC_ALL": "C"})],
    ids=["80-columns", "40-columns-no-colour-ascii"],
)
def test_run_status_line_shows_the_motion_and_the_drivers(project_ws, width, changes):
    name = f"stl{width}"
    port = free_port()
    ros_env = dict(
        os.environ, ROS_MASTER_URI=f"http://127.0.0.1:{port}", ROS_IP="127.0.0.1", VOZEVUDU_WS=str(project_ws)
    )
    window = Window("run", name, window_env(ros_env, **changes), width)
    driver = None
    try:
        wait_for(lambda: status_row_or_none(window, name), START_TIMEOUT, "the status line")
        window.remember_started()
        # On make run's private graph: tavik_teleop's zero, its guard, and no motor driver.
        full = f"{name} | stopped | 0 0 0 0 | no motor driver | guard"
        wait_for(lambda: status_row(window, name)[1] == full[: width - 1], 10, f"the status line {full!r}")
        screen = "\n".join(window.screen())
        assert screen.count("Keys: ") == 1
        arrows = "LC_ALL" not in changes
        assert ("\u2191 forward" in screen) == arrows
        if width >= 80:
            # A plain subscriber of the commands is a motor driver; it clears "no motor driver".
            driver = RospyDriver(types.SimpleNamespace(env=ros_env), name, work_us=0).wait_ready()
            wait_for(lambda: f"| driver {name}_rospy_driver | guard" in status_row(window, name)[1], 10, "the driver")
        window.keys("-l", "xyz")
        shown_after = drive_and_release(window, name, "\u2191 forward" if arrows else "forward")
        assert shown_after < 0.5, f"forward showed {shown_after:.2f} s after Up"
        screen = "\n".join(window.screen())
        assert "xyz" not in screen and "^[" not in screen and "[A" not in screen, "typed keys showed"
        if width < 80:
            # A wider window: the line follows its width (cut no more).
            window.resize(80)
            # (The key repeat tavik_teleop may have learned from the held key comes after.)
            wait_for(
                lambda: status_row(window, name)[1].startswith(full), 5, f"the status line {full!r} at 80 columns"
            )
        raw = window.raw()
        if changes.get("NO_COLOR"):
            assert b"\x1b" not in raw, "escape codes with NO_COLOR set"
        else:
            assert b"\r\x1b[K" in raw  # erased to the end of the line
        window.remember_started()
        status, rows = stop_with_ctrl_c(window, name)
        assert status == 0
        assert "Stopping ..." in rows and rows[-1] == "Stopped; the robot was last commanded zero speed."
    finally:
        if driver:
            driver.process.stop()
        window.close()


def status_row_or_none(window, name):
    rows = [row for row in window.screen() if row.strip()]
    return rows and rows[-1].startswith(f"{name} | ")


def test_keys_status_line_follows_the_keys_and_the_robots_teleop(master):
    name = "stlkeys"
    teleop = Process(master, "tavik_teleop", name, "_rate:=100")
    window = None
    try:
        wait_for(lambda: f"/{name}_tavik_teleop" in master.subscribers(f"/{name}/teleop_input"), 15)
        env = {k: v for k, v in master.env.items() if k != "ROS_IP"}
        window = Window("keys", name, window_env(env), 80)
        wait_for(lambda: status_row_or_none(window, name), START_TIMEOUT, "the status line")
        window.remember_started()
        # The robot's tavik_teleop without a guard, and nothing that drives the motors.
        wait_for(
            lambda: status_row(window, name)[1] == f"{name} | stopped | 0 0 0 0 | no motor driver | no guard",
            10,
            "the status line of the robot's graph",
        )
        master.wait_sending(f"/{name}_tavik_teleop_userinput", f"/{name}/teleop_input", f"/{name}_tavik_teleop")
        shown_after = drive_and_release(window, name, "\u2191 forward")
        assert shown_after < 0.5, f"forward showed {shown_after:.2f} s after Up"
        teleop.stop()
        wait_for(lambda: status_row(window, name)[1].endswith("| tavik_teleop gone"), 10, "tavik_teleop gone")
        status, rows = stop_with_ctrl_c(window, name)
        assert status == 0
        assert rows[-1] == "Keys stopped; the robot stops 0.5 s after the last key."
    finally:
        teleop.stop()
        if window:
            window.close()


def test_no_status_line_when_the_output_is_not_a_terminal(master):
    name = "stlfile"
    folder = tempfile.mkdtemp(prefix="vozevudu-status-output-")
    output = os.path.join(folder, "output")
    env = {k: v for k, v in master.env.items() if k != "ROS_IP"}
    window = Window("keys", name, window_env(env), 80, output=output)
    try:
        wait_for(lambda: f"/{name}_tavik_teleop_userinput" in master.nodes(), START_TIMEOUT, "the keyboard node")
        window.remember_started()
        assert not [pid for pid in descendants(window.pane_pid) if b"status_line.py" in cmdline(pid)]
        status, _ = stop_with_ctrl_c(window, name)
        assert status == 0
        with open(output, errors="replace") as printed:
            text = printed.read()
        assert "press keys to start moving!" in text
        assert "Keys: " not in text and f"{name} | " not in text and "\r" not in text, text
    finally:
        window.close()
        shutil.rmtree(folder, ignore_errors=True)


def cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as args:
            return args.read()
    except OSError:
        return b""
