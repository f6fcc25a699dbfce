"""tavik_teleop_userinput on a pty the test types into, against a real master."""
import itertools
import os
import pty
import re
import signal
import tempfile
import termios
import time

import pytest

from vozevudu_testing.graph import KeyListener
from vozevudu_testing.keys import CURSOR, DOWN, UP
from vozevudu_testing.processes import (
    SHELLS,
    InteractiveShell,
    Process,
    alive,
    command_line,
    installed,
    process_children,
    process_stat,
    stop_session,
)
from vozevudu_testing.terminal import close_quietly, terminal_settings
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.workspace import BIN, REPO

READY = "press keys to start moving!"

# The node looks at ros::ok() every 100 ms while nobody types; a node that waits for a key to see
# the stop never ends here at all.
STOP_DEADLINE = 2.0

_robot_numbers = itertools.count(1)


@pytest.fixture
def name():
    """A robot name of its own for each test, so that no node of another test can answer."""
    return f"kb{next(_robot_numbers)}"


def switched(found, running):
    """Whether running is the terminal found switched for reading keys: line editing and echo off, and
    nothing a person relies on changed (signals, input and output processing, VMIN and VTIME, line
    speeds). The switch itself, end-of-line and end-of-file included: test_terminal_mode.cpp."""

    def kept(settings):
        fields = [list(field) if isinstance(field, list) else field for field in settings]
        fields[3] &= ~(termios.ICANON | termios.ECHO)
        fields[6][termios.VEOL] = fields[6][termios.VEOF] = None
        return fields

    return not running[3] & (termios.ICANON | termios.ECHO) and kept(running) == kept(found)


def unusual_terminal(fd):
    """A terminal far from the pty defaults, so that any setting the node should keep but touches
    shows: other input, output and local flags (ISIG off among them), other control characters, an
    inter-byte timer and other line speeds."""
    iflag, oflag, cflag, lflag, _, _, cc = termios.tcgetattr(fd)
    iflag = (iflag & ~(termios.ICRNL | termios.IXON)) | termios.IGNBRK | termios.IXOFF
    oflag &= ~termios.OPOST
    lflag = (lflag & ~(termios.ISIG | termios.ECHOE)) | termios.NOFLSH
    cc[termios.VINTR] = b"\x18"
    cc[termios.VEOF] = b"\x19"
    cc[termios.VEOL] = b"\x07"
    cc[termios.VTIME] = b"\x05"
    termios.tcsetattr(fd, termios.TCSANOW, [iflag, oflag, cflag, lflag, termios.B9600, termios.B9600, cc])


def pending_output(fd):
    """What the program's side of a pty has written back (echo) and nobody has read yet."""
    os.set_blocking(fd, False)
    try:
        return os.read(fd, 4096)
    except BlockingIOError:
        return b""
    finally:
        os.set_blocking(fd, True)


class Keyboard:
    """The keyboard node on a pty that is its controlling terminal, and a listener on its topic."""

    def __init__(self, master, name, tty_setup=None, args=()):
        self.master = master
        self.name = name
        self.node = f"/{name}_tavik_teleop_userinput"
        self.listener = KeyListener(master, name)
        self.proc = None
        try:
            self.proc = Process(
                master, "tavik_teleop_userinput", name, *args, tty=True, ctty=True, tty_setup=tty_setup
            )
            self.cooked = self.proc.initial_settings
            wait_for(lambda: READY in self.proc.stdout(), 15, "the keyboard node to be ready")
            self.listener.wait_connected()
        except BaseException:
            self.close()
            raise

    def type(self, data):
        """Writes data as one burst and waits until the node has published it; returns the new
        messages and the wall-clock window (ns) from just before the write to their arrival."""
        before = len(self.listener.keys())
        start = time.time_ns()
        self.proc.write(data)
        messages = self.listener.wait_keys(before + len(data))[before:]
        return messages, (start, time.time_ns())

    def close(self):
        self.listener.stop()
        return self.proc.stop() if self.proc else None


@pytest.fixture
def keyboard_factory(master, name):
    started = []

    def start(**kwargs):
        kb = Keyboard(master, name, **kwargs)
        started.append(kb)
        return kb

    yield start
    for kb in started:
        kb.close()


@pytest.mark.parametrize("tty_setup", [None, unusual_terminal], ids=["pty-defaults", "unusual-terminal"])
def test_terminal_is_switched_while_running_and_restored_exactly(keyboard_factory, tty_setup):
    kb = keyboard_factory(tty_setup=tty_setup)
    assert switched(kb.cooked, kb.proc.terminal_settings())

    kb.proc.send_signal(signal.SIGINT)
    assert kb.proc.wait(STOP_DEADLINE) == 0
    assert kb.proc.terminal_settings() == kb.cooked


# Bytes the pty's line discipline acts on under its default settings, before any reader sees them:
# the interrupt, quit and suspend characters (ISIG), start and stop (IXON), and CR, which ICRNL
# turns into LF. The node keeps those settings as it finds them.
LINE_DISCIPLINE_BYTES = {0x03, 0x1C, 0x1A, 0x11, 0x13, 0x0D}
EVERY_OTHER_BYTE = bytes(b for b in range(256) if b not in LINE_DISCIPLINE_BYTES)


@pytest.mark.parametrize(
    "bursts",
    [
        [CURSOR[UP]],  # the Up cursor key: ESC, '[', 'A' in one write
        [b"\x01", b"\x02", b"\x04"],  # the EOL and EOF characters the node sets, and Ctrl-D
        # Every byte, 0x80 to 0xFF included, a few at a time so that each write's stamps can be
        # checked against the time of the write (bursts of thousands: test/reliability).
        [EVERY_OTHER_BYTE[i : i + 8] for i in range(0, len(EVERY_OTHER_BYTE), 8)],
    ],
    ids=["cursor-up", "ctrl-a-b-d", "every-byte"],
)
def test_each_byte_is_published_once_in_order_stamped_when_read(keyboard_factory, bursts):
    kb = keyboard_factory()
    previous_stamp = 0
    for burst in bursts:
        messages, (start, end) = kb.type(burst)
        assert bytes(key for key, _, _ in messages) == burst
        for _, stamp, frame_id in messages:
            assert start <= stamp <= end, "stamped outside the time between the write and the arrival"
            assert stamp >= previous_stamp
            assert frame_id == ""
            previous_stamp = stamp
    assert pending_output(kb.proc.pty_master) == b"", "keys were echoed"

    kb.proc.send_signal(signal.SIGINT)
    assert kb.proc.wait(STOP_DEADLINE) == 0
    kb.listener.wait_disconnected()
    assert kb.listener.keys() == b"".join(bursts), "a byte was published more than once"


def ctrl_c(kb):
    kb.proc.write(b"\x03")


def sigint(kb):
    kb.proc.send_signal(signal.SIGINT)


def sigterm(kb):
    kb.proc.send_signal(signal.SIGTERM)


def shutdown_call(kb):
    """What `rosnode kill` does: the node's XML-RPC shutdown."""
    code, _, _ = kb.api.shutdown("/vozevudu_test", "stopped by the test")
    assert code == 1


@pytest.mark.parametrize("key_after_stop", [False, True], ids=["no-more-keys", "key-after-stop"])
@pytest.mark.parametrize("stop", [ctrl_c, sigint, sigterm, shutdown_call], ids=lambda f: f.__name__)
def test_stop_ends_promptly_restores_the_terminal_and_publishes_nothing_more(keyboard_factory, stop, key_after_stop):
    kb = keyboard_factory()
    kb.api = kb.master.node_api(kb.node)
    kb.type(b"x")

    stop(kb)
    if key_after_stop:
        kb.proc.write(b"y")
    assert kb.proc.wait(STOP_DEADLINE) == 0
    assert kb.proc.terminal_settings() == kb.cooked
    kb.listener.wait_disconnected()
    assert kb.listener.keys() == b"x"
    assert kb.node not in kb.master.nodes()


@pytest.mark.parametrize("data", [b"", b"A", b"AB\x1b[D\xe9\x00\x04"], ids=["empty", "one-byte", "several-bytes"])
def test_end_of_input_ends_the_node_after_publishing_each_byte_once(master, name, data):
    listener = KeyListener(master, name)
    read_end, write_end = os.pipe()
    proc = Process(master, "tavik_teleop_userinput", name, stdin=read_end)
    os.close(read_end)
    try:
        wait_for(lambda: READY in proc.stdout(), 15, "the keyboard node to be ready")
        listener.wait_connected()
        os.write(write_end, data)
        os.close(write_end)
        write_end = None
        assert proc.wait(STOP_DEADLINE) == 0
        listener.wait_disconnected()
        assert listener.keys() == data
        assert proc.stderr() == ""
    finally:
        if write_end is not None:
            os.close(write_end)
        listener.stop()
        proc.stop()


def on_its_own_terminal(master, name, terminal):
    """The node with the terminal open for writing only as standard input, not as its controlling
    terminal: job control does not apply, its settings can be changed, and read() fails (EBADF)."""
    node_fd = os.open(os.ttyname(terminal), os.O_WRONLY | os.O_NOCTTY)
    try:
        return Process(master, "tavik_teleop_userinput", name, stdin=node_fd)
    finally:
        os.close(node_fd)


# A session leader such as a supervisor may be: it takes its standard input, a terminal, as its
# controlling terminal, ignores SIGTTIN and SIGTTOU and runs the command of its arguments in a
# process group of its own, in the background of that terminal, where job control stops nothing.
# It exits with the command's status.
BACKGROUND_LEADER = """
import fcntl, signal, subprocess, sys, termios
fcntl.ioctl(0, termios.TIOCSCTTY, 0)
signal.signal(signal.SIGTTIN, signal.SIG_IGN)
signal.signal(signal.SIGTTOU, signal.SIG_IGN)
sys.exit(subprocess.call(sys.argv[1:], process_group=0))
"""


def in_the_background_with_sigttou_ignored(master, name, terminal):
    """The node in the background of its controlling terminal, SIGTTIN and SIGTTOU ignored: the
    terminal's settings are the foreground's, and read() fails (EIO)."""
    return Process(
        master, installed("python3"), "-c", BACKGROUND_LEADER, BIN / "tavik_teleop_userinput", name, stdin=terminal
    )


@pytest.mark.parametrize(
    "start, takes_it, error",
    [
        (on_its_own_terminal, True, "Bad file descriptor"),
        (in_the_background_with_sigttou_ignored, False, "Input/output error"),
    ],
    ids=["own-terminal", "background-sigttou-ignored"],
)
def test_failed_read_on_a_terminal_leaves_it_as_found_then_reports_and_exits_255(master, name, start, takes_it, error):
    pty_master, pty_slave = pty.openpty()
    cooked = terminal_settings(pty_slave)
    proc = start(master, name, pty_slave)
    try:
        wait_for(lambda: READY in proc.stdout(), 15, "the keyboard node to be ready")
        if takes_it:
            assert switched(cooked, terminal_settings(pty_slave))
        else:
            assert terminal_settings(pty_slave) == cooked
        os.write(pty_master, b"k\n")  # a line waits, in either mode: the node tries to read it
        assert proc.wait(STOP_DEADLINE) == 255
        assert proc.stderr().splitlines() == [f"read():: {error}"]
        assert terminal_settings(pty_slave) == cooked
    finally:
        stop_session(proc.pid)  # the node, in a process group of its own under the leader
        proc.stop()
        close_quietly(pty_master, pty_slave)


def empty_pipe(_):
    read_end, write_end = os.pipe()
    os.close(write_end)
    return read_end


# Standard inputs with nothing to read, or whose read fails: (open it in a folder, status, stderr).
NOTHING_TO_READ = {
    "dev-null": (lambda _: os.open(os.devnull, os.O_RDONLY), 0, []),
    "empty-file": (lambda folder: os.open(os.path.join(folder, "empty"), os.O_RDONLY | os.O_CREAT), 0, []),
    "empty-pipe": (empty_pipe, 0, []),
    "directory": (lambda folder: os.open(folder, os.O_RDONLY | os.O_DIRECTORY), 255, ["read():: Is a directory"]),
}

# Keys from a pipe or a file wait this long at most for a subscriber before the first is published.
SUBSCRIBER_WAIT = 5.0


@pytest.mark.parametrize("kind", NOTHING_TO_READ)
def test_input_with_nothing_to_read_ends_at_once_without_a_subscriber(master, name, kind):
    open_input, status, errors = NOTHING_TO_READ[kind]
    with tempfile.TemporaryDirectory() as folder:
        fd = open_input(folder)
        proc = Process(master, "tavik_teleop_userinput", name, stdin=fd)
        os.close(fd)
        try:
            # Start-up included, well before the end of a wait for a subscriber, which is the fault.
            assert proc.wait(SUBSCRIBER_WAIT / 2) == status
            assert proc.stderr().splitlines() == errors
            assert "waiting for a subscriber" not in proc.stdout()
        finally:
            proc.stop()


# bash puts its own terminal settings back when a job stops, dash does not: under dash only the node
# itself restores them.
@pytest.mark.parametrize("shell", sorted(SHELLS))
def test_ctrl_z_gives_the_terminal_back_and_fg_takes_it_again_without_stale_keys(master, name, shell):
    program = BIN / "tavik_teleop_userinput"
    listener = KeyListener(master, name)
    term = InteractiveShell(shell, master.env)
    try:
        term.wait_output(r"\$ $", 15)
        found = terminal_settings(term.pty_slave)
        term.write(f"{program} {name}\n".encode())
        node = term.job(program)
        term.wait_output(READY, 15)
        listener.wait_connected()
        raw = terminal_settings(term.pty_slave)
        assert switched(found, raw)
        term.write(b"x")
        listener.wait_keys(1)

        term.write(b"\x1a")  # Ctrl-Z
        wait_for(lambda: process_stat(node)[0] == "T", 10, "the node to stop")
        assert terminal_settings(term.pty_slave) == found
        term.wait_output(r"Stopped.*\r\n\$ $", 10)
        # Up typed right behind `fg` waits in the terminal while the node resumes: a stale key.
        term.write(b"fg\n" + CURSOR[UP])
        wait_for(lambda: terminal_settings(term.pty_slave) == raw, 10, "the terminal switched as before")
        assert process_stat(node)[0] != "T"
        echoed = len(term.output())
        term.write(CURSOR[DOWN])  # read at once, without Enter, and not echoed
        assert bytes(key for key, _, _ in listener.wait_keys(4)) == b"x" + CURSOR[DOWN]

        term.write(b"\x03")
        wait_for(lambda: not alive(node), STOP_DEADLINE, "the node to end")
        term.write(b"echo status=$?\n")
        term.wait_output(r"status=0", 10)
        assert "^[[B" not in term.output()[echoed:]
        assert listener.keys() == b"x" + CURSOR[DOWN], "a key typed before fg was published"
    finally:
        listener.stop()
        term.stop()


def piped_keyboard(master, name, data):
    """The keyboard node reading data from a pipe, written and closed before anybody subscribes,
    once it waits for a subscriber with the first key read."""
    read_end, write_end = os.pipe()
    os.write(write_end, data)
    os.close(write_end)
    proc = Process(master, "tavik_teleop_userinput", name, stdin=read_end)
    os.close(read_end)
    try:
        wait_for(lambda: "waiting for a subscriber" in proc.stdout(), 15, "the node to wait for a subscriber")
    except BaseException:
        proc.stop()
        raise
    return proc


def test_keys_from_a_pipe_wait_for_a_subscriber_then_all_reach_it(master, name):
    proc = piped_keyboard(master, name, b"AB")
    listener = None
    try:
        listener = KeyListener(master, name)
        assert proc.wait(15) == 0
        listener.wait_keys(2)
        assert listener.keys() == b"AB"
        lines = proc.stdout().splitlines()
        assert sum("waiting for a subscriber" in line for line in lines) == 1
    finally:
        if listener:
            listener.stop()
        proc.stop()


def test_a_cursor_key_from_a_pipe_drives_a_tavik_teleop_started_after_it(master, name):
    proc = piped_keyboard(master, name, CURSOR[UP])
    teleop = None
    try:
        teleop = Process(master, "tavik_teleop", name)
        assert proc.wait(15) == 0
        # tavik_teleop's own record that a cursor key drove and its half second has passed.
        wait_for(lambda: "no key press; stopping movement" in teleop.stdout(), 10, "the drive to stop")
        assert "too old" not in teleop.stdout() + teleop.stderr()
    finally:
        if teleop:
            teleop.stop()
        proc.stop()


# ~key_release: the test plays the terminal on the pty's master side, answering what the node asks.
KEY_RELEASE = "_key_release:=true"
QUESTION = b"\x1b[?u\x1b[c"  # key reports?, then the device attributes
FLAGS_ANSWER = b"\x1b[?0u"
ATTRIBUTES_ANSWER = b"\x1b[?62;22c"
PUSH = b"\x1b[>2u\x1b[?1004h"  # report event types, focus reporting on
POP = b"\x1b[<u\x1b[?1004l\x1b[c"  # and the device attributes again, which end what came before
REPORTS_RELEASES = "this terminal reports key releases"
NO_RELEASES = "this terminal does not report key releases: the key repeat is used"


class PlayedTerminal:
    """What the node writes to its terminal (the pty's master side), read as it comes."""

    def __init__(self, fd):
        self.fd = fd
        self.data = b""

    def written(self):
        self.data += pending_output(self.fd)
        return self.data

    def wait_written(self, data, after=0, timeout=10.0):
        """Waits until data is written after position after; returns the position past it."""
        wait_for(lambda: data in self.written()[after:], timeout, f"the node to write {data!r}")
        return self.data.index(data, after) + len(data)


def pending_input(fd, settings):
    """What a terminal's reader (the shell, after the node) would get: the pty's unread input, read
    under raw settings so that a part line shows too; settings are put back afterwards."""
    raw = [list(field) if isinstance(field, list) else field for field in settings]
    raw[3] &= ~termios.ICANON
    raw[6][termios.VMIN] = raw[6][termios.VTIME] = 0
    termios.tcsetattr(fd, termios.TCSANOW, raw)
    try:
        return pending_output(fd)
    finally:
        termios.tcsetattr(fd, termios.TCSANOW, settings)


def answer_question(kb, answer):
    """Waits for the node's question and answers it; returns the position after the question."""
    term = PlayedTerminal(kb.proc.pty_master)
    asked = term.wait_written(QUESTION)
    kb.proc.write(answer)
    return term, asked


def sighup(kb):
    kb.proc.send_signal(signal.SIGHUP)


def stamps_of(messages):
    return [stamp for _, stamp, _ in messages]


@pytest.mark.parametrize("stop", [ctrl_c, sigterm, sighup, shutdown_call], ids=lambda f: f.__name__)
def test_a_terminal_with_key_reports_gets_legacy_keys_and_each_release_once_and_is_put_back(
    keyboard_factory, master, name, stop
):
    kb = keyboard_factory(args=[KEY_RELEASE])
    kb.api = master.node_api(kb.node)
    term, asked = answer_question(kb, FLAGS_ANSWER + ATTRIBUTES_ANSWER)
    term.wait_written(PUSH, asked)
    wait_for(lambda: REPORTS_RELEASES in kb.proc.stdout(), 10, "the node to say the terminal reports releases")
    assert master.publishers(f"/{name}/teleop_release") == [kb.node]
    releases = KeyListener(master, name, "teleop_release")
    try:
        releases.wait_connected()
        # Up pressed, repeated twice and released, split across writes; q pressed and released; the
        # focus gone and back.
        up = b"\x1b[A" + b"\x1b[1;1:2A" * 2 + b"\x1b[1;1:3A"
        before = time.time_ns()
        for part in (up[:4], up[4:13], up[13:]):
            kb.proc.write(part)
        typed = kb.listener.wait_keys(9)
        wait_for(lambda: releases.keys() == b"A", 10, "the release of Up")
        kb.proc.write(b"q\x1b[113;1:3u\x1b[O\x1b[I" + CURSOR[DOWN] + b"\x1b[O")
        typed = kb.listener.wait_keys(13)
        wait_for(lambda: releases.keys() == b"AB", 10, "Down let go with the focus")
        assert kb.listener.keys() == CURSOR[UP] * 3 + b"q" + CURSOR[DOWN]
        (_, up_released, _), (_, down_released, _) = releases.wait_keys(2)
        assert before <= max(stamps_of(typed[:9])) <= up_released <= min(stamps_of(typed[9:]))
        assert down_released >= max(stamps_of(typed))

        pushed = term.wait_written(PUSH, asked)
        stop(kb)
        # Left held while the node stops: its release, queued behind the pop, comes first.
        term.wait_written(POP, pushed)
        kb.proc.write(b"\x1b[1;1:3D" + ATTRIBUTES_ANSWER)
        assert kb.proc.wait(STOP_DEADLINE) == 0
        assert kb.proc.terminal_settings() == kb.cooked
        assert pending_input(kb.proc.pty_slave, kb.cooked) == b"", "the terminal's bytes reached the shell"
        kb.listener.wait_disconnected()
        releases.wait_disconnected()
        assert releases.keys() == b"AB"
        assert kb.listener.keys() == CURSOR[UP] * 3 + b"q" + CURSOR[DOWN]
        assert term.written()[pushed:].count(b"\x1b[<u") == 1
    finally:
        releases.stop()


def test_a_terminal_that_answers_only_its_device_attributes_gets_todays_behaviour(keyboard_factory, master, name):
    kb = keyboard_factory(args=[KEY_RELEASE])
    term, asked = answer_question(kb, ATTRIBUTES_ANSWER)
    wait_for(lambda: NO_RELEASES in kb.proc.stdout(), 10, "the node to say the terminal reports no releases")
    # Every byte as it came, a report's included: this terminal sends none, so it is what was typed.
    data = CURSOR[UP] + b"\x1b[1;1:3A" + b"\x1b[O" + b"x"
    messages, _ = kb.type(data)
    assert bytes(key for key, _, _ in messages) == data
    assert master.publishers(f"/{name}/teleop_release") == []
    assert REPORTS_RELEASES not in kb.proc.stdout()

    kb.proc.send_signal(signal.SIGINT)
    assert kb.proc.wait(STOP_DEADLINE) == 0
    assert term.written()[asked:] == b"", "the node pushed or popped key reports"
    assert kb.proc.terminal_settings() == kb.cooked


def test_a_terminal_that_answers_nothing_gets_keys_meanwhile_and_a_late_answer_taken_out(
    keyboard_factory, master, name
):
    kb = keyboard_factory(args=[KEY_RELEASE])
    term = PlayedTerminal(kb.proc.pty_master)
    asked = term.wait_written(QUESTION)
    early, _ = kb.type(b"ab" + CURSOR[UP])
    wait_for(lambda: NO_RELEASES in kb.proc.stdout(), 10, "the node to stop waiting for an answer")
    assert bytes(key for key, _, _ in early) == b"ab" + CURSOR[UP]
    # The node's record of the line: [ INFO] [SECONDS.NANOSECONDS]: ... ; the keys came before it.
    logged = re.search(r"\[ INFO\] \[(\d+)\.(\d{9})\]: " + re.escape(NO_RELEASES), kb.proc.stdout())
    assert max(stamps_of(early)) < int(logged[1]) * 10**9 + int(logged[2])

    kb.proc.write(FLAGS_ANSWER + ATTRIBUTES_ANSWER + b"z")
    wait_for(lambda: kb.listener.keys().endswith(b"z"), 10, "the key after the late answer")
    assert kb.listener.keys() == b"ab" + CURSOR[UP] + b"z"
    assert master.publishers(f"/{name}/teleop_release") == []

    kb.proc.send_signal(signal.SIGTERM)
    assert kb.proc.wait(STOP_DEADLINE) == 0
    assert term.written()[asked:] == b""
    assert kb.proc.terminal_settings() == kb.cooked


def test_ctrl_z_pops_key_reports_and_fg_pushes_them_again(master, name):
    program = BIN / "tavik_teleop_userinput"
    listener = KeyListener(master, name)
    releases = None
    term = InteractiveShell("bash", master.env)

    def wait_written(data, after):
        """Waits until the node has written data on the terminal after position after; the position
        past it."""
        text = data.decode()
        wait_for(lambda: text in term.output()[after:], 10, f"the node to write {data!r}")
        return term.output().index(text, after) + len(text)

    try:
        term.wait_output(r"\$ $", 15)
        found = terminal_settings(term.pty_slave)
        term.write(f"{program} {name} {KEY_RELEASE}\n".encode())
        node = term.job(program)
        asked = wait_written(QUESTION, 0)
        term.write(FLAGS_ANSWER + ATTRIBUTES_ANSWER)
        pushed = wait_written(PUSH, asked)
        term.wait_output(REPORTS_RELEASES, 10)
        listener.wait_connected()
        releases = KeyListener(master, name, "teleop_release")
        releases.wait_connected()
        term.write(CURSOR[UP])
        listener.wait_keys(3)

        # Ctrl-Z with Up held: its release, queued behind the pop, is read and dropped.
        term.write(b"\x1a")
        popped = wait_written(POP, pushed)
        term.write(b"\x1b[1;1:3A" + ATTRIBUTES_ANSWER)
        wait_for(lambda: process_stat(node)[0] == "T", 10, "the node to stop")
        assert terminal_settings(term.pty_slave) == found
        term.wait_output(r"Stopped.*\r\n\$ $", 10)
        assert "1;1:3A" not in term.output()[popped:], "the release reached the shell"

        term.write(b"fg\n")
        wait_written(PUSH, popped)
        # Up was let go while the node stopped: released once it is back. Down then as ever.
        wait_for(lambda: releases.keys() == b"A", 10, "the release of the key held before Ctrl-Z")
        term.write(CURSOR[DOWN] + b"\x1b[1;1:3B")
        wait_for(lambda: releases.keys() == b"AB", 10, "the release of Down")
        assert listener.keys() == CURSOR[UP] + CURSOR[DOWN]

        term.write(b"\x03")
        wait_written(POP, popped + 1)
        term.write(ATTRIBUTES_ANSWER)
        wait_for(lambda: not alive(node), STOP_DEADLINE, "the node to end")
        term.write(b"echo status=$?\n")
        term.wait_output(r"status=0", 10)
        assert releases.keys() == b"AB"
    finally:
        listener.stop()
        if releases:
            releases.stop()
        term.stop()


def ignores(pid, sig):
    """Whether the process ignores the signal (its SigIgn mask)."""
    with open(f"/proc/{pid}/status") as status:
        mask = next(line for line in status if line.startswith("SigIgn:")).split()[1]
    return bool(int(mask, 16) & (1 << (sig - 1)))


def test_the_terminal_keeper_turns_key_releases_off_after_its_script_is_killed():
    """scripts/terminal_keeper.py as save_terminal (bash) starts it, for a script killed with SIGKILL
    along with its keyboard node: it pops the key reports, turns focus reporting off and puts the
    settings back."""
    pty_master, pty_slave = pty.openpty()
    found = termios.tcgetattr(pty_slave)
    folder = tempfile.mkdtemp(prefix="vozevudu-keeper-")
    script = Process(
        None,
        "/bin/bash",
        "-c",
        '/usr/bin/python3 "$1" $$ "$2" "$3" <&0 & wait',
        "sh",
        REPO / "scripts" / "terminal_keeper.py",
        repr(found),
        folder,
        stdin=pty_slave,
    )
    try:
        keeper = wait_for(
            lambda: [child for child in process_children(script.pid) if b"terminal_keeper" in b" ".join(command_line(child))],
            10,
            "the keeper to start",
        )[0]
        wait_for(lambda: ignores(keeper, signal.SIGTTOU), 10, "the keeper to set its signals up")
        raw = termios.tcgetattr(pty_slave)
        raw[3] &= ~(termios.ICANON | termios.ECHO)
        termios.tcsetattr(pty_slave, termios.TCSANOW, raw)
        script.send_signal(signal.SIGKILL)
        wait_for(lambda: not alive(keeper), 10, "the keeper to end")
        assert pending_output(pty_master) == b"\x1b[<u\x1b[?1004l"
        assert termios.tcgetattr(pty_slave) == found
        assert not os.path.exists(folder)
    finally:
        script.stop()
        close_quietly(pty_master, pty_slave)
