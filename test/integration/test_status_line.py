"""The live status line of `make run` and `make keys`, in a terminal window as a person sees it
(tmux): it comes as the last line, says what the robot is commanded and who listens, is rewritten
in place while keys drive (the screen does not scroll), never shows typed keys, and is gone after
Ctrl-C, which still ends the run with status 0, its true verdict and the terminal as it was. A wider
window gets the line at its new width."""
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import types
import xmlrpc.client
import xmlrpc.server

import pytest

from vozevudu_testing.graph import SlowMaster, free_port
from vozevudu_testing.processes import Process, TmuxTerminal, running_below
from vozevudu_testing.rospy_driver import RospyDriver
from vozevudu_testing.terminal import HeldKey
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.window import START_TIMEOUT, MakeWindow, status_row, status_row_or_none, window_env
from vozevudu_testing.workspace import REPO



def hold_up(window):
    """Up typed every 30 ms, as key repeat does, until released."""
    return HeldKey(type_key=lambda: window.keys("Up"))


def drive_and_release(window, name, motion="forward"):
    """Holds Up until the status line says motion, for a second more, and releases it until it says
    stopped, while making sure that the screen above the line stays as it was and never scrolls,
    and that no line is printed (the line is rewritten with a carriage return alone)."""
    above, _ = status_row(window, name)
    scrolled = window.history_size()
    newlines = window.raw().count(b"\n")
    holding = hold_up(window)
    try:
        started = time.monotonic()
        wait_for(lambda: f" | {motion} | " in status_row(window, name)[1], 10, f"the status to say {motion}")
        shown_after = time.monotonic() - started
        until = time.monotonic() + 1.0
        while time.monotonic() < until:
            assert status_row(window, name)[0] == above
            assert window.history_size() == scrolled, "the screen scrolled while the keys drove"
    finally:
        holding.release()
    wait_for(lambda: " | stopped | 0 0 0 0" in status_row(window, name)[1], 5, "the status to say stopped")
    assert status_row(window, name)[0] == above
    assert window.history_size() == scrolled
    assert window.raw().count(b"\n") == newlines, "lines were printed while the keys drove"
    return shown_after


def start_line_rows(rows, beginning):
    """The rows of the start line, from the one that begins with beginning to the one that ends it."""
    first = next(i for i, row in enumerate(rows) if row.startswith(beginning))
    last = next(i for i in range(first, len(rows)) if rows[i].endswith("Ctrl-C stops."))
    return rows[first : last + 1]


def stop_with_ctrl_c(window, name):
    window.keys("C-c")
    status = window.wait_exit(60)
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
    window = MakeWindow("run", name, window_env(ros_env, **changes), width)
    driver = None
    try:
        wait_for(lambda: status_row_or_none(window, name), START_TIMEOUT, "the status line")
        window.remember_started()
        # On make run's private graph: tavik_teleop's zero, its guard, and no motor driver.
        full = f"{name} | stopped | 0 0 0 0 | no motor driver | guard"
        wait_for(lambda: status_row(window, name)[1] == full[: width - 1], 10, f"the status line {full!r}")
        screen = "\n".join(window.screen())
        assert screen.count("Keys: ") == 1
        # The start line wrapped by the run, at spaces, each row within the width: the rows joined
        # with a space are the sentence.
        start = start_line_rows(window.screen(), f"Driving robot {name}: ")
        assert " ".join(start) == (
            f"Driving robot {name}: hold a cursor key to drive; it stops just after the key's repeat ends (0.5 s a"
            " press until learned). Ctrl-C stops."
        ), start
        assert all(len(row) < width for row in start), start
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
        assert b"\r\x1b[K" in raw  # erased to the end of the line, with NO_COLOR too
        assert bool(COLOUR.search(raw)) == ("NO_COLOR" not in changes), "colour codes only without NO_COLOR"
        window.remember_started()
        status, rows = stop_with_ctrl_c(window, name)
        assert status == 0
        assert "Stopping ..." in rows and rows[-1] == "Stopped; the robot was last commanded zero speed."
    finally:
        if driver:
            driver.process.stop()
        window.close()


def test_keys_status_line_follows_the_keys_and_the_robots_teleop(master):
    name = "stlkeys"
    # A robot whose keys count 0.7 s: make keys says so, at its start and at its end.
    teleop = Process(master, "tavik_teleop", name, "_rate:=100", "_max_wait:=0.7")
    window = None
    try:
        wait_for(lambda: f"/{name}_tavik_teleop" in master.subscribers(f"/{name}/teleop_input"), 15)
        env = {k: v for k, v in master.env.items() if k != "ROS_IP"}
        window = MakeWindow("keys", name, window_env(env), 80)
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
        assert rows[-1] == "Keys stopped; the robot stops 0.7 s after the last key."
        start = start_line_rows(rows, f"Keys for robot {name} ")
        assert " ".join(start).endswith(": hold a cursor key to drive; each press drives 0.7 s. Ctrl-C stops."), start
    finally:
        teleop.stop()
        if window:
            window.close()


def test_no_status_line_when_the_output_is_not_a_terminal(master):
    name = "stlfile"
    folder = tempfile.mkdtemp(prefix="vozevudu-status-output-")
    output = os.path.join(folder, "output")
    env = {k: v for k, v in master.env.items() if k != "ROS_IP"}
    window = MakeWindow("keys", name, window_env(env), 80, output=output)
    try:
        wait_for(lambda: f"/{name}_tavik_teleop_userinput" in master.nodes(), START_TIMEOUT, "the keyboard node")
        window.remember_started()
        assert not running_below(window.pane_pid, b"status_line.py")
        status, _ = stop_with_ctrl_c(window, name)
        assert status == 0
        with open(output, errors="replace") as printed:
            text = printed.read()
        assert "press keys to start moving!" in text
        assert "Keys: " not in text and f"{name} | " not in text and "\r" not in text, text
    finally:
        window.close()
        shutil.rmtree(folder, ignore_errors=True)



class LineInWindow(TmuxTerminal):
    """scripts/status_line.py NAME keys alone in a tmux window, on the graph of env, after the shell
    command before (such as `export TERM=dumb`): the line as make keys draws it."""

    def __init__(self, name, env, width=100, before=":"):
        command = ["bash", "-c", 'eval "$1"; exec /usr/bin/python3 "$2" "$3" keys', "bash", before,
                   str(REPO / "scripts" / "status_line.py"), name]
        super().__init__(command, window_env(env), width=width)
        wait_for(lambda: status_row_or_none(self, name), 30, "the status line")
        self.remember_started()


def drawn_lines(raw):
    """Every status line drawn, as written: the text after each carriage return."""
    return [piece for piece in raw.decode(errors="replace").split("\r") if piece.strip()]


COLOUR = re.compile(rb"\x1b\[[0-9;]*m")


@pytest.mark.parametrize("setting", ["NO_COLOR=1", "TERM=dumb"])
def test_a_line_without_colours_keeps_to_the_width_when_the_window_narrows(master, setting):
    """NO_COLOR drops the colour codes and keeps the erase to the end of the line; a dumb terminal
    has neither, and the spaces that overwrite an older, longer line stop at the width: a window
    made narrower gets no row of them below the line."""
    name = "stlplain"
    window = LineInWindow(name, master.env, before=f"export {setting}")
    try:
        wait_for(lambda: status_row(window, name)[1].endswith("| no tavik_teleop"), 10, "the whole line")
        window.resize(30)
        # Redrawn at once, cut to 29 columns, and the cursor still on its row.
        cut = f"{name} | stopped | 0 0 0 0"
        try:
            wait_for(lambda: window.cursor_row() == cut, 5, f"{cut!r} on the cursor's row")
        except AssertionError as error:
            raise AssertionError(f"{error}; the window shows {window._tmux('capture-pane', '-p')!r}") from None
        raw = window.raw()
        assert not COLOUR.search(raw), "colour codes without colours"
        assert (b"\x1b[K" in raw) == (setting == "NO_COLOR=1")
        if setting == "TERM=dumb":
            assert b"\x1b" not in raw
    finally:
        window.close()


def test_a_window_made_much_narrower_keeps_no_row_of_the_old_line(master):
    """tmux re-wraps the line drawn at 120 columns over three rows at 30: the two above the cursor's
    go with it, and the line is drawn again, cut, on the cursor's row alone."""
    name = "stlshrink"
    window = LineInWindow(name, master.env, width=120)
    try:
        wait_for(lambda: status_row(window, name)[1].endswith("| no tavik_teleop"), 10, "the whole line")
        assert len(status_row(window, name)[1]) > 60
        window.resize(30)
        cut = f"{name} | stopped | 0 0 0 0"[:29]
        wait_for(lambda: window.cursor_row() == cut, 5, f"{cut!r} on the cursor's row")
        rows = window._tmux("capture-pane", "-p").split("\n")  # rows as shown, wrapped ones apart
        # Above the line only the key help, re-wrapped too.
        pieces = [row.rstrip() for row in rows if f"{name} |" in row or "?" in row or "tavik_teleop" in row]
        assert pieces == [cut], f"rows of the old line left: {rows}"
    finally:
        window.close()


def test_the_first_drawing_says_what_it_does_not_know_yet(master):
    """Before the master has answered, a guard that runs is neither shown nor denied: `guard ?`."""
    name = "stlfirst"
    teleop = Process(master, "tavik_teleop", name, "_rate:=100")
    guard = Process(master, "motor_guard", name)
    slow = SlowMaster(master, {"lookupNode": 0.8})  # within the line's 1 s for an answer
    window = None
    try:
        wait_for(lambda: f"/{name}_motor_guard" in master.subscribers(f"/{name}/set_motors"), 15, "the guard")
        window = LineInWindow(name, slow.env)
        wait_for(lambda: status_row(window, name)[1].endswith("| no motor driver | guard"), 15, "the guard shown")
        drawn = [line for line in drawn_lines(window.raw()) if line.startswith(f"{name} | ")]
        assert "| drivers ? | guard ?" in drawn[0], drawn
        assert not [line for line in drawn if "no guard" in line], drawn
    finally:
        if window:
            window.close()
        slow.close()
        guard.stop()
        teleop.stop()


def test_the_repeat_shown_is_of_the_tavik_teleop_that_runs(master, own_ros_home):
    """What tavik_teleop starts from (the repeat an earlier run kept) shows; it goes when that
    tavik_teleop goes, or when another takes its place, until the new one says its own."""
    name = "stlrepeat"
    kept = pathlib.Path(own_ros_home, "vozevudu", "key_repeat", f"{name}_tavik_teleop")
    kept.parent.mkdir(parents=True)

    def keep(delay_ms, interval_ms):
        kept.write_text(
            f"vozevudu key repeat 1\ndelay_ns {delay_ms}000000\ninterval_ns {interval_ms}000000\njitter_ns 0\n"
        )

    def start():
        teleops.append(Process(master, "tavik_teleop", name, "_rate:=100", "_learn_repeat:=true"))

    def row():
        return status_row(window, name)[1]

    teleops, window = [], None
    keep(600, 40)
    start()
    try:
        window = LineInWindow(name, {k: v for k, v in master.env.items() if k != "ROS_IP"})
        wait_for(lambda: row().endswith("| no guard | repeat 0.60 s, 25/s"), 15, "the repeat started from")
        teleops[-1].stop()
        wait_for(lambda: row().endswith("| no guard | tavik_teleop gone"), 10, "tavik_teleop gone, with its repeat")
        keep(500, 20)
        start()
        wait_for(lambda: row().endswith("| no guard | repeat 0.50 s, 50/s"), 15, "the new one's repeat")
        kept.unlink()
        start()  # in the place of the one that runs, and starts afresh
        wait_for(lambda: row() == f"{name} | stopped | 0 0 0 0 | no motor driver | no guard", 15, "no repeat")
    finally:
        if window:
            window.close()
        for teleop in teleops:
            teleop.stop()


def test_a_thread_that_fails_shows_the_status_unknown(master):
    """A tavik_teleop whose answer about its connections is malformed: the line asks on and says
    that it does not know the drivers and the guard, where it showed what it knew last."""
    name = "stlfault"
    node = xmlrpc.server.SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False, allow_none=True)
    node.register_function(lambda caller_id: [1, "", [[0, "cut short"]]], "getBusInfo")
    threading.Thread(target=node.serve_forever, daemon=True).start()
    node_uri = f"http://127.0.0.1:{node.server_address[1]}/"
    teleop = f"/{name}_tavik_teleop"
    api = xmlrpc.client.ServerProxy(master.uri)
    window = None
    try:
        assert api.registerPublisher(teleop, f"/{name}/set_motors", "motors/set_motors", node_uri)[0] == 1
        window = LineInWindow(name, master.env)
        wait_for(
            lambda: status_row(window, name)[1].endswith("| drivers ? | guard ? | status unknown"), 10, "status unknown"
        )
    finally:
        if window:
            window.close()
        api.unregisterPublisher(teleop, f"/{name}/set_motors", node_uri)
        node.shutdown()
        node.server_close()


def test_a_line_that_ends_while_it_registers_leaves_nothing_on_the_master(master):
    """The line's input ends while its registration with a slow master is still on its way: once
    it has ended, the master lists no subscription of it."""
    name = "stlrace"
    slow = SlowMaster(master, {"registerSubscriber": 0.6})
    line = Process(slow, sys.executable, str(REPO / "scripts" / "status_line.py"), name, "keys", stdin=subprocess.PIPE)
    try:
        wait_for(lambda: ("registerSubscriber", f"/{name}_status_line") in slow.begun(), 15, "the registration")
        line.close_input()
        assert line.wait(15) == 0
        # Until every call it made has been answered.
        wait_for(lambda: len(slow.finished()) == len(slow.begun()), 10, "the calls to be answered")
        state = master.system_state()
        listed = [topic for topic, nodes in state[1] if f"/{name}_status_line" in nodes]
        assert listed == [], f"{name}_status_line still subscribes to {listed}"
    finally:
        line.stop()
        slow.close()
