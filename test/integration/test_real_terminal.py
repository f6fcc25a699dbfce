"""The keys in a real terminal: kitty under Xvfb (the display's own key repeat), keys sent as X key
press and release events, as a person's keyboard sends them. In kitty, which reports key releases,
`make run` drives exactly while the key is down; inside tmux in kitty, which reports none, the
learned key repeat stops the robot as it does in any other terminal."""
import os
import pathlib
import re
import tempfile

import ros_wire

from vozevudu_testing.graph import CALLER_ID, free_port
from vozevudu_testing.keys import STOPPED, UP
from vozevudu_testing.kitty import KittyOnXvfb
from vozevudu_testing.processes import Process, TmuxTerminal, alive
from vozevudu_testing.tcpros import CommandReader, KeyTap
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.workspace import BIN, REPO

# Installing and building come first in make run; in a built workspace that is a few seconds.
START_TIMEOUT = 240
REPORTS = "this terminal reports key releases"

# Writes what it reads from its terminal, one read a line, into the file it is given; 'q' first
# pushes the key-event flag 2 (press, repeat, release reported), then pops it and ends.
PRINTER = r"""
import os, sys, termios, tty
old = termios.tcgetattr(0)
tty.setraw(0)
out = open(sys.argv[1], "ab", buffering=0)
out.write(b"ready\n")
pushed = False
while True:
    data = os.read(0, 64)
    out.write(data.hex().encode() + b"\n")
    if data == b"q" and not pushed:
        os.write(1, b"\x1b[>2u")
        pushed = True
        out.write(b"pushed\n")
    elif data == b"q":
        break
os.write(1, b"\x1b[<u")
termios.tcsetattr(0, termios.TCSANOW, old)
"""


def sequences(data):
    """The escape sequences in data, each from its ESC."""
    return [b"\x1b" + part for part in data.split(b"\x1b")[1:]]


def test_kitty_reports_the_key_events_once_flag_2_is_pushed():
    # What the tests below rely on, as the terminal does it: without the flag a held key repeats its
    # press and its release sends nothing; with it, press, repeat and release each have their form.
    log = pathlib.Path(tempfile.mkdtemp(prefix="vozevudu-printer-")) / "read"
    log.write_bytes(b"")
    with KittyOnXvfb(["/usr/bin/python3", "-c", PRINTER, str(log)], dict(os.environ), repeat=(0.3, 0.05)) as kitty:
        wait_for(lambda: b"ready\n" in log.read_bytes(), 30, "the printer to start")
        read = {}
        for phase, marker in (("none", b"pushed\n"), ("flag 2", None)):
            start = len(log.read_bytes())
            kitty.press("Up")
            wait_for(lambda: log.read_bytes()[start:].count(b"\n") >= 5, 10, "the press and its repeats")
            kitty.release("Up")
            kitty.tap("q")
            if marker:
                wait_for(lambda: marker in log.read_bytes(), 10, "the flag to be pushed")
            else:
                wait_for(lambda: not kitty.running(), 10, "the printer to end")
            lines = log.read_bytes()[start:].split(b"pushed\n")[0].split(b"\n")
            read[phase] = b"".join(bytes.fromhex(line.decode()) for line in lines if re.fullmatch(rb"[0-9a-f]+", line))
    assert set(sequences(read["none"].replace(b"q", b""))) == {b"\x1b[A"}
    # (The release of the 'q' that pushed the flag may come reported, or not: kitty reads the push
    # and the key events in either order.)
    keys = [key for key in sequences(read["flag 2"].split(b"q")[0]) if key != b"\x1b[113;1:3u"]
    assert keys[0] == b"\x1b[A" and keys[-1] == b"\x1b[1;1:3A", keys
    assert set(keys[1:-1]) == {b"\x1b[1;1:2A"} and len(keys) >= 4, keys


class KeyedGraph:
    """The master at uri as the test asks it, a reader of robot name's commands and a tap of its keys."""

    def __init__(self, uri, name):
        self.master = ros_wire.MasterClient(uri.rstrip("/") + "/", CALLER_ID)
        self.name = name
        self.reader = self.tap = None

    def start(self, timeout=30):
        keyboard = f"/{self.name}_tavik_teleop_userinput"
        wait_for(lambda: self.master.lookup_node(keyboard), timeout, "the keyboard node")
        self.reader = CommandReader(self.master, f"{self.name}/set_motors", node=f"/{self.name}_tavik_teleop")
        self.reader.start(timeout)
        self.tap = KeyTap(self.master, self.name).start(keyboard, timeout)
        self.reader.wait_latest(STOPPED, timeout)
        return self

    def repeats(self):
        return self.tap.keys().count(b"A")

    def hold(self, press, release, repeats):
        """Up down until this many more of its repeats have reached the topic, then up: (the history
        index before the press, the monotonic time of the key-up)."""
        mark = len(self.reader.snapshot()[2])
        before = self.repeats()
        press("Up")
        wait_for(lambda: self.repeats() >= before + 1 + repeats, 20, f"{repeats} repeats of Up")
        up = release("Up") / 1e9
        return mark, up

    def around(self, mark, up):
        """(zero commands between the first drive command and the key-up, seconds from the key-up to
        the first zero after it)."""
        changes = self.reader.snapshot()[2][mark:]
        first = next(i for i, change in enumerate(changes) if change[1] == UP)
        breaks = [change for change in changes[first:] if change[1] == STOPPED and change[0] <= up]
        zero = next(change[0] for change in changes[first:] if change[1] == STOPPED and change[0] > up)
        return len(breaks), zero - up

    def wait_zero_after(self, mark, up, timeout=10):
        wait_for(
            lambda: any(c[1] == STOPPED and c[0] > up for c in self.reader.snapshot()[2][mark:]), timeout, "the zero"
        )

    def stop(self):
        for part in (self.tap, self.reader):
            if part is not None:
                part.stop()


def test_make_run_in_kitty_drives_exactly_while_the_key_is_down(project_ws):
    # A slow repeat (0.66 s, then every 0.3 s), which the run does not learn (fewer than 8 a second):
    # without releases the press would stop half a second in, before its first repeat, and the
    # last repeat would drive half a second past the key-up.
    name = "kup"
    uri = f"http://127.0.0.1:{free_port()}"
    log_dir = tempfile.mkdtemp(prefix="vozevudu-run-")
    env = dict(os.environ, ROS_MASTER_URI=uri, ROS_IP="127.0.0.1", ROS_HOME=log_dir, VOZEVUDU_LOG_DIR=log_dir)
    env.update(VOZEVUDU_WS=str(project_ws), PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""))
    for unset in ("ROS_HOSTNAME", "MAKEFLAGS"):
        env.pop(unset, None)
    graph = KeyedGraph(uri, name)
    kitty = KittyOnXvfb(["make", "-s", "run", f"NAME={name}"], env, repeat=(0.66, 0.3), cwd=REPO)
    try:
        kitty.wait_dump(b"press keys to start moving!", START_TIMEOUT)
        # The start line comes once the keyboard node has said that its terminal reports releases.
        # (wrapped at its spaces to the window's width).
        said = rb"hold a cursor key to drive;\s+it\s+stops\s+when\s+the\s+key\s+comes\s+up\."
        wait_for(lambda: re.search(said, kitty.dump()), 10, "the start line")
        assert REPORTS.encode() in kitty.dump()
        # The status line says that releases stop the robot, where it would show the learned repeat
        # (before the test's reader joins the line as a driver, and makes it longer than the window).
        kitty.wait_dump(b"| key-up", 10)
        graph.start()

        mark, up = graph.hold(kitty.press, kitty.release, repeats=2)
        graph.wait_zero_after(mark, up)
        breaks, stop = graph.around(mark, up)
        assert breaks == 0, "the first hold broke"
        assert stop < 0.25, f"the zero came {stop:.3f} s after the key-up"
        # A release reaches the keys' topic as nothing: only the legacy bytes of press and repeats.
        assert set(graph.tap.keys()) == set(b"\x1b[A")

        kitty.press("Control_L")
        kitty.tap("c")
        kitty.release("Control_L")
        kitty.wait_dump(b"Stopped; the robot was last commanded zero speed.", 60)
        wait_for(lambda: not kitty.running(), 30, "the run and its terminal to end")
        # The keyboard node put the terminal's key reporting back as it found it.
        dump = kitty.dump()
        assert dump.rfind(b"\x1b[<u") > dump.find(b"\x1b[>2u") >= 0
    finally:
        graph.stop()
        kitty.close()
        for log in pathlib.Path(log_dir).glob("*.log"):
            for pid in re.findall(r"^run: started \S+ \(pid (\d+)\)", log.read_text(errors="replace"), re.M):
                assert not alive(int(pid)), f"pid {pid} of the run is still running"


def test_tmux_in_kitty_reports_no_releases_and_the_learned_repeat_stops(master):
    name = "kut"
    teleop = Process(master, BIN / "tavik_teleop", name, "_rate:=100", "_learn_repeat:=true")
    env = {k: v for k, v in master.env.items() if k.startswith("ROS") or k in ("PATH", "HOME", "LANG")}
    tmux = graph = kitty = None
    try:
        tmux = TmuxTerminal([str(BIN / "tavik_teleop_userinput"), name, "_key_release:=true"], env)
        kitty = KittyOnXvfb(["tmux", "-S", tmux.socket, "attach"], dict(os.environ), repeat=(0.66, 0.04))
        wait_for(lambda: tmux.query("#{session_attached}") == "1", 30, "kitty to attach to tmux")
        wait_for(lambda: "press keys to start moving!" in "\n".join(tmux.screen()), 30, "the keyboard node")
        assert REPORTS not in "\n".join(tmux.screen())
        graph = KeyedGraph(master.uri, name).start()
        assert master.publishers(f"/{name}/teleop_release") == []

        # kitty's first key through tmux comes 0.1 s late, which a hold would teach as a shorter
        # repeat delay: a tap, which teaches nothing, goes first.
        mark = len(graph.reader.snapshot()[2])
        kitty.tap("Up")
        graph.reader.wait_change(UP, mark)
        graph.reader.wait_latest(STOPPED)
        # The first hold teaches the repeat (Xorg's: a fixed window of 0.5 s breaks every hold); the
        # second drives without a break and stops after it.
        for hold in ("learning", "learned"):
            mark, up = graph.hold(kitty.press, kitty.release, repeats=15)
            graph.wait_zero_after(mark, up)
        breaks, _ = graph.around(mark, up)
        assert breaks == 0
        learned = r"learned the key repeat: 0\.6[5-7] s, 2[4-6] a second"
        wait_for(lambda: re.search(learned, teleop.stdout()), 10, "the learned line")
        assert set(graph.tap.keys()) == set(b"\x1b[A")
    finally:
        if graph is not None:
            graph.stop()
        if kitty is not None:
            kitty.close()
        if tmux is not None:
            tmux.close()
        teleop.stop()
