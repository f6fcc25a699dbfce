"""`make keys NAME=...` in a terminal, against a master where tavik_teleop already runs (the robot's,
in the layout for driving over a network): the cursor keys drive, Ctrl-C ends it with status 0 and
the terminal as it was, and without a master address it refuses at once."""
import ctypes
import os
import termios
import time

import pytest

from vozevudu_testing.keys import CURSOR, STOPPED, UP
from vozevudu_testing.processes import MakeInTerminal, Process, close_each, process_stat, running_below
from vozevudu_testing.tcpros import CommandReader, KeyTap
from vozevudu_testing.waiting import wait_for

START_TIMEOUT = 240  # installing and building come first; in a built workspace a few seconds


def session_env(master, **changes):
    env = dict(master.env, PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""))
    env.pop("MAKEFLAGS", None)
    env.pop("ROS_IP", None)  # the script finds this machine's address towards the master itself
    env.update(changes)
    return {k: v for k, v in env.items() if v is not None}


@pytest.fixture
def keys_session(master):
    started = []

    def start(name, **changes):
        session = MakeInTerminal("keys", name, session_env(master, **changes))
        started.append(session)
        return session

    yield start
    close_each(started, MakeInTerminal.stop)


@pytest.fixture
def robot_keys(master, keys_session):
    """start(name): tavik_teleop for robot name on the master, a reader of its commands, and make keys
    for that robot with its keyboard node sending to tavik_teleop; gives (reader, session)."""
    teleops, readers = [], []

    def start(name):
        teleops.append(Process(master, "tavik_teleop", name))
        wait_for(lambda: f"/{name}_tavik_teleop" in master.subscribers(f"/{name}/teleop_input"), 15)
        readers.append(CommandReader(master, f"{name}/set_motors", node=f"/{name}_tavik_teleop").start())
        session = keys_session(name)
        session.wait_output(r"Ctrl-C stops", START_TIMEOUT)
        master.wait_sending(f"/{name}_tavik_teleop_userinput", f"/{name}/teleop_input", f"/{name}_tavik_teleop")
        return readers[-1], session

    yield start
    try:
        close_each(readers, CommandReader.stop)
    finally:
        close_each(teleops, Process.stop)


# Ctrl-Z cannot suspend them: it ends them as Ctrl-C does, and they say so.
@pytest.mark.parametrize("stop_key", [b"\x03", b"\x1a"], ids=["ctrl-c", "ctrl-z"])
def test_keys_drive_the_robot_and_ctrl_c_ends_them_cleanly(master, robot_keys, stop_key):
    """Up drives; after the stop key, Up typed on (a finger still on the key) reaches the robot no
    more: at most the one byte of the node's read in progress (a key that drove on would keep the
    robot moving), and the robot's zero comes."""
    name = f"kr1x{stop_key[0]}"
    reader, session = robot_keys(name)
    wait_for(lambda: not session.terminal_settings()[3] & termios.ICANON, 15, "raw mode")
    tap = KeyTap(master, name).start(f"/{name}_tavik_teleop_userinput")
    try:
        start = len(reader.snapshot()[2])
        session.write(CURSOR[UP])
        reader.wait_change(UP, start)
        wait_for(lambda: len(tap.keys()) == len(CURSOR[UP]), 10, "the key's bytes on the topic")
        session.write(stop_key)
        for _ in range(10):
            session.write(CURSOR[UP])
            time.sleep(0.03)
        assert session.wait(10) == 0
        assert len(tap.keys()) <= len(CURSOR[UP]) + 1, tap.keys()
    finally:
        tap.stop()
    assert session.terminal_settings() == session.settings_before
    assert "Using ROS_IP=127.0.0.1" in session.output()
    suspended = "Ctrl-Z cannot suspend the keys here: they stop, as with Ctrl-C."
    assert (suspended in session.output()) == (stop_key == b"\x1a")
    assert f"/{name}_tavik_teleop_userinput" not in master.nodes()
    reader.wait_latest(STOPPED)


PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT = 17, 0x4206, 0x4207


def hold_in_tracing_stop(pid, seconds):
    """Holds pid's main thread in a tracing stop (state "t"), as a debugger does, or the leak check
    of a sanitizer build while the node exits; skips where this machine allows no tracing."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    if libc.ptrace(PTRACE_SEIZE, pid, None, None) != 0:
        pytest.skip(f"tracing is not allowed here: {os.strerror(ctypes.get_errno())}")
    try:
        assert libc.ptrace(PTRACE_INTERRUPT, pid, None, None) == 0
        os.waitpid(pid, 0x40000000)  # __WALL: the stop, for a tracee that is not our child
        assert process_stat(pid)[0] == "t"
        time.sleep(seconds)
    finally:
        libc.ptrace(PTRACE_DETACH, pid, None, None)


# A node held in a tracing stop is not suspended by Ctrl-Z: once it goes on, the keys drive on.
def test_keys_leave_a_traced_keyboard_node_running(robot_keys):
    reader, session = robot_keys("kr3")
    node = wait_for(lambda: running_below(session.proc.pid, b"/tavik_teleop_userinput"), 15, "the keyboard node")[0]
    hold_in_tracing_stop(node, 1.0)  # the keys look at the node ten times a second
    start = len(reader.snapshot()[2])
    session.write(CURSOR[UP])
    reader.wait_change(UP, start)
    session.write(b"\x03")
    assert session.wait(10) == 0
    assert "cannot suspend" not in session.output()


@pytest.mark.parametrize(
    "uri,complaint",
    [
        (None, "set ROS_MASTER_URI to the robot's master"),
        ("robot:11311", "ROS_MASTER_URI must be http://HOST:PORT, such as http://localhost:11311 (got 'robot:11311')"),
        ("http://robot", "ROS_MASTER_URI must be http://HOST:PORT, such as http://localhost:11311 (got 'http://robot')"),
    ],
    ids=["unset", "no-scheme", "no-port"],
)
def test_keys_without_a_usable_master_address_refuse_at_once(master, keys_session, uri, complaint):
    session = keys_session("kr2", ROS_MASTER_URI=uri)
    assert session.wait(10) == 2  # make's status for a failed recipe
    output = session.output()
    assert complaint in output
    assert "Building" not in output  # refused before building or starting anything
