"""Process, the one wrapper of a program started by a test or a tool, a command in a tmux window
(TmuxTerminal), and what /proc tells of processes.

Everything started here runs in a process group of its own and is stopped by its process id (its
group), never by name.
"""
import fcntl
import os
import pathlib
import pty
import re
import shutil
import signal
import subprocess
import tempfile
import termios
import threading
import time

from .terminal import close_quietly, terminal_settings
from .waiting import wait_for
from .workspace import BIN, REPO


def installed(name):
    """The path of an installed program, Debian's first."""
    path = shutil.which(name, path="/usr/bin:/bin:/usr/sbin:/sbin:" + os.environ.get("PATH", ""))
    if path is None:
        raise FileNotFoundError(f"{name} is not installed")
    return pathlib.Path(path)


def stop_process(proc, sig=signal.SIGINT, timeout=10.0):
    """Stops a process that leads a process group of its own (a subprocess.Popen): the group first by
    sig, then by SIGKILL. Returns its exit status."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout)
    return proc.returncode


class Process:
    """A program started under an environment, in a process group of its own.

    master: where the environment comes from (anything with an env: a graph.Master, a netns.Host),
    or None for this process's own; env adds to it. program: a program of this package by name
    (tavik_teleop, found in the devel space), or a path. prefix: a command that runs the program
    elsewhere and executes it in place (ip netns exec NS), so the process id stays the program's;
    by default the master's process_prefix, if it has one.

    Standard input: stdin as given (a file descriptor, subprocess.PIPE), else nothing. With
    tty=True it is a fresh pty whose master side write() writes to (tty_setup, if given, is called
    with the pty's fd to change its settings before the start); with ctty=True as well the pty is
    the controlling terminal of the program's session, as in a terminal window: the interrupt
    character written to it (Ctrl-C) raises SIGINT in the program. Standard output and standard
    error: each to a file of its own that stdout() and stderr() read, unless stdout or stderr is
    given (subprocess.PIPE, or an open file), which goes to the program as it is.

    stop() stops it with stop_signal, then SIGKILL, and closes its pty and its input.
    """

    def __init__(
        self,
        master,
        program,
        *args,
        tty=False,
        ctty=False,
        tty_setup=None,
        stdin=None,
        stdout=None,
        stderr=None,
        env=None,
        prefix=(),
        stop_signal=signal.SIGINT,
    ):
        self.stop_signal = stop_signal
        self.pty_master = self.pty_slave = None
        self.initial_settings = None  # the pty's settings as the program found them
        path = BIN / program if isinstance(program, str) and "/" not in program else pathlib.Path(program)
        self.dir = tempfile.mkdtemp(prefix=f"vozevudu-{path.name}-")
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        if tty:
            self.pty_master, self.pty_slave = pty.openpty()
            if tty_setup:
                tty_setup(self.pty_slave)
            self.initial_settings = terminal_settings(self.pty_slave)
            stdin = self.pty_slave
        run_env = dict(master.env if master else os.environ)
        run_env.update(env or {})
        prefix = prefix or getattr(master, "process_prefix", ())
        command = [*prefix, str(path), *(str(arg) for arg in args)]
        if ctty:
            assert tty, "a controlling terminal needs tty=True"
            # setsid(1) starts the session in the same process (not a group leader, so it does not
            # fork), makes standard input its controlling terminal and runs the program.
            command = ["setsid", "--ctty", *command]
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                command,
                env=run_env,
                stdin=stdin if stdin is not None else subprocess.DEVNULL,
                stdout=stdout if stdout is not None else out,
                stderr=stderr if stderr is not None else err,
                start_new_session=not ctty,
                text=True,
            )

    @property
    def pid(self):
        return self.proc.pid

    def terminal_settings(self):
        """The settings of the pty as the program sees them (see terminal.terminal_settings)."""
        return terminal_settings(self.pty_slave)

    def write(self, data, timeout=10.0):
        """Writes all of data to the pty; it takes a few KiB at a time while the program reads."""
        deadline = time.monotonic() + timeout
        view = memoryview(data)
        while view:
            assert time.monotonic() < deadline, "the terminal stopped taking input"
            view = view[os.write(self.pty_master, view) :]

    def stdout(self):
        return pathlib.Path(self.out_path).read_text(errors="replace")

    def stderr(self):
        return pathlib.Path(self.err_path).read_text(errors="replace")

    def wait(self, timeout=10.0):
        return self.proc.wait(timeout)

    def send_signal(self, sig):
        os.kill(self.proc.pid, sig)

    def close_input(self):
        """Closes the pipe to the program's standard input (it reads to its end)."""
        if self.proc.stdin and not self.proc.stdin.closed:
            try:
                self.proc.stdin.close()
            except OSError:
                pass

    def stop(self, sig=None):
        code = stop_process(self.proc, sig or self.stop_signal)
        self.close_input()
        close_quietly(self.pty_master, self.pty_slave)
        self.pty_master = self.pty_slave = None
        return code


class Launch:
    """roslaunch with its output in roslaunch.log of a temporary folder of its own, which is also its
    ROS_HOME and holds the launch files given as {name: text}. command is roslaunch's command line;
    each {folder} in it names that folder. stop() ends it with SIGINT, as Ctrl-C does, keeps the log
    in text, removes the folder and returns the exit status."""

    def __init__(self, command, env, files=None):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="vozevudu-launch-"))
        for name, text in (files or {}).items():
            (self.folder / name).write_text(text)
        self.text = None
        with open(self.folder / "roslaunch.log", "wb") as out:
            self.proc = subprocess.Popen(
                [arg.replace("{folder}", str(self.folder)) for arg in command],
                env=dict(env, ROS_HOME=str(self.folder)),
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=subprocess.STDOUT,
                start_new_session=True,
            )

    def log(self):
        """The log so far (after stop(), as it ended)."""
        if self.text is not None:
            return self.text
        return (self.folder / "roslaunch.log").read_text(errors="replace")

    def stop(self):
        status = stop_process(self.proc, signal.SIGINT, timeout=30)
        if self.text is None:
            self.text = self.log()
            shutil.rmtree(self.folder, ignore_errors=True)
        return status


def _controlling_terminal():
    # A session of its own with the pty (standard input) as its terminal, so that Ctrl-C written to
    # the pty becomes SIGINT for the terminal's foreground job, as in a person's terminal.
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class CommandInTerminal:
    """A command on a fresh pty that is the controlling terminal of its session, as a person runs it
    in a terminal window. Everything it prints is collected. stop() ends it by SIGINT, then SIGKILL,
    and closes the pty."""

    def __init__(self, command, env, cwd=None):
        self.pty_master, self.pty_slave = pty.openpty()
        self.settings_before = termios.tcgetattr(self.pty_slave)
        self.proc = subprocess.Popen(
            command,
            cwd=cwd,
            env=env,
            stdin=self.pty_slave,
            stdout=self.pty_slave,
            stderr=self.pty_slave,
            preexec_fn=_controlling_terminal,
        )
        self._output = bytearray()
        self._lock = threading.Lock()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        while True:
            try:
                data = os.read(self.pty_master, 4096)
            except OSError:
                return
            if not data:
                return
            with self._lock:
                self._output += data

    def output(self):
        with self._lock:
            return self._output.decode(errors="replace")

    def wait_output(self, pattern, timeout):
        return wait_for(lambda: re.search(pattern, self.output()), timeout, f"{pattern!r} on the terminal")

    def write(self, data):
        os.write(self.pty_master, data)

    def wait(self, timeout):
        """The exit status, once all it printed has been collected."""
        status = self.proc.wait(timeout)
        self._reader.join(5)
        return status

    def terminal_settings(self):
        return termios.tcgetattr(self.pty_slave)

    def stop(self, timeout=20.0):
        try:
            return stop_process(self.proc, timeout=timeout) if self.proc.poll() is None else self.proc.returncode
        finally:
            close_quietly(self.pty_slave, self.pty_master)


class MakeInTerminal(CommandInTerminal):
    """`make -s TARGET NAME=name` in the checkout, as a person types it (CommandInTerminal); prefix
    runs make elsewhere (ip netns exec NS)."""

    def __init__(self, target, name, env, prefix=()):
        env = {k: v for k, v in env.items() if k != "MAKEFLAGS"}
        super().__init__([*prefix, "make", "-s", target, f"NAME={name}"], env, cwd=REPO)


class TmuxTerminal:
    """A terminal as a person sees it: command in a tmux window of width x height, on a tmux server
    of its own (its own socket), with env as its environment. screen() is what the window shows,
    raw() every byte the command wrote to it. The window stays as it was after the command ends. close() ends the server (the command gets SIGHUP, as when a terminal window is closed)
    and then whatever the command started and left running."""

    def __init__(self, command, env, width=80, height=24, cwd=None):
        self.folder = tempfile.mkdtemp(prefix="vozevudu-tmux-")
        self.socket = os.path.join(self.folder, "socket")
        self.raw_path = os.path.join(self.folder, "raw")
        config = os.path.join(self.folder, "tmux.conf")
        with open(config, "w") as conf:
            conf.write("set -g remain-on-exit on\nset -g history-limit 5000\nset -g status off\n")
        self.env = dict(env)
        self.pane_pid = None
        self.started = StartedProcesses()
        settings = [arg for key, value in env.items() for arg in ("-e", f"{key}={value}")]
        try:
            self._tmux(
                "-f", config, "new-session", "-d", "-x", str(width), "-y", str(height),
                *(["-c", str(cwd)] if cwd else []), *settings, "--", *command,
            )
            self.pane_pid = int(self.query("#{pane_pid}"))
            self._tmux("pipe-pane", "-o", f"cat >>{self.raw_path}")
        except BaseException:
            self.close()  # a window that did not come up leaves no server behind
            raise

    def _tmux(self, *args):
        done = subprocess.run(["tmux", "-S", self.socket, *args], capture_output=True, text=True, timeout=30,
                              env={"PATH": "/usr/bin:/bin", "TERM": "xterm-256color", "HOME": self.folder})
        assert done.returncode == 0, f"tmux {' '.join(args)}: {done.stderr}"
        return done.stdout

    def query(self, fmt):
        return self._tmux("display-message", "-p", fmt).strip()

    def screen(self):
        """The window's lines, as it shows them, a line wrapped over rows as one (without tmux's own
        line on a pane whose command ended)."""
        rows = self._tmux("capture-pane", "-p", "-J").split("\n")[:-1]
        return [row.rstrip() for row in rows if not row.startswith("Pane is dead (")]

    def last_line(self):
        """The lowest row that is not empty."""
        rows = [row for row in self.screen() if row.strip()]
        return rows[-1] if rows else ""

    def cursor_row(self):
        """The row the cursor is on, as the window shows it (a line wrapped over rows not joined)."""
        rows = self._tmux("capture-pane", "-p").split("\n")
        return rows[int(self.query("#{cursor_y}"))].rstrip()

    def history_size(self):
        """Rows scrolled off the top so far."""
        return int(self.query("#{history_size}"))

    def raw(self):
        try:
            with open(self.raw_path, "rb") as raw:
                return raw.read()
        except FileNotFoundError:
            return b""

    def resize(self, width, height=24):
        """Makes the window width x height, as a person drags a terminal window's edge."""
        self._tmux("resize-window", "-x", str(width), "-y", str(height))

    def keys(self, *keys):
        """Types keys, by tmux's names (Up, C-c) or as text."""
        self._tmux("send-keys", *keys)

    def stty(self):
        """The window's terminal settings as `stty -g` prints them (what a person compares before and
        after a program that changes them)."""
        # Opened without becoming the test's controlling terminal.
        terminal = os.open(self.query("#{pane_tty}"), os.O_RDONLY | os.O_NOCTTY)
        try:
            done = subprocess.run(["stty", "-g"], stdin=terminal, capture_output=True, text=True, timeout=10)
        finally:
            os.close(terminal)
        assert done.returncode == 0, done.stderr
        return done.stdout.strip()

    def remember_started(self):
        """Notes every process the command has started so far, for close() to make sure of."""
        if self.pane_pid:
            self.started.remember_below(self.pane_pid)

    def close(self):
        try:
            self.remember_started()
            subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True, timeout=30)
            self.started.stop_left(30)
        finally:
            shutil.rmtree(self.folder, ignore_errors=True)


# Interactive shells with job control, without start-up files or line editing, so that a line typed
# is read as the kernel's line discipline hands it over.
SHELLS = {"bash": ["bash", "--norc", "--noprofile", "--noediting", "-i"], "dash": ["dash", "-i"]}


class InteractiveShell(CommandInTerminal):
    """An interactive shell (a key of SHELLS) with job control in a terminal of its own: the programs
    it starts are its jobs, and Ctrl-Z and `fg` work as a person uses them. stop() ends the shell and
    every job it started, stopped ones included."""

    def __init__(self, shell, env):
        super().__init__(SHELLS[shell], dict(env, PS1="$ ", ENV="/dev/null"))

    def job(self, program, timeout=15.0):
        """The process id of the program (a path) started from the shell, once it runs."""

        def find():
            for pid in descendants(self.proc.pid):
                try:
                    if os.readlink(f"/proc/{pid}/exe") == str(program):
                        return pid
                except OSError:
                    continue
            return None

        return wait_for(find, timeout, f"{program} to start")

    def stop(self, timeout=20.0):
        jobs = descendants(self.proc.pid) if self.proc.poll() is None else []
        try:
            return super().stop(timeout)
        finally:
            # What the test left running (a failed test): a stopped job takes SIGKILL as well.
            signal_all(jobs, signal.SIGKILL)


def keyboard_in_terminal(master, name):
    """tavik_teleop_userinput on a fresh pty that is its controlling terminal, as in a terminal
    window (the line discipline's signal characters reach it), once it has switched the terminal."""
    keyboard = Process(master, "tavik_teleop_userinput", name, tty=True, ctty=True)
    try:
        wait_for(
            lambda: keyboard.terminal_settings()[3] != keyboard.initial_settings[3], 15, "the node to switch its terminal"
        )
    except BaseException:
        keyboard.stop()
        raise
    return keyboard


def run_program(program, *args, master=None, timeout=20.0, env=None):
    """Runs a program of this package to its end; returns (status, stdout, stderr). env adds to the
    environment."""
    env = {**(master.env if master else os.environ), **(env or {})}
    done = subprocess.run(
        [str(BIN / program), *args],
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=timeout,
    )
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def process_stat(pid):
    """The fields of /proc/PID/stat after the command name (state, parent, group, session, ...,
    utime and stime at 11 and 12), or None once it has gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None


def start_time(pid):
    """When a process started, in clock ticks since boot (with its pid, what tells it from a later
    process that took the same id), or None once it has gone."""
    fields = process_stat(pid)
    return int(fields[19]) if fields is not None else None


class StartedProcesses:
    """The processes a terminal's command started, remembered with their start times, so that what
    its closing leaves running is stopped, each only while its id is still the process remembered
    (not one that took the id since)."""

    def __init__(self):
        self.started = set()  # (pid, its start time)

    def remember_below(self, pid):
        for below in descendants(pid):
            start = start_time(below)
            if start is not None:  # else gone since the listing: nothing to stop
                self.started.add((below, start))

    def left(self):
        return sorted(pid for pid, start in self.started if alive(pid) and start_time(pid) == start)

    def stop_left(self, timeout):
        """One deadline for all: what the hang-up has not ended within timeout seconds is stopped."""
        deadline = time.monotonic() + timeout
        while self.left() and time.monotonic() < deadline:
            time.sleep(0.05)
        for pid in self.left():
            stop_session(pid)


def close_each(things, close):
    """close(thing) for every one of things, also after one fails; the first failure is raised then."""
    failure = None
    for thing in things:
        try:
            close(thing)
        except BaseException as error:  # noqa: B902 - every one is closed, then the first is raised
            failure = failure or error
    if failure is not None:
        raise failure


def process_stats():
    """(pid, process_stat(pid)) of every process there is."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = process_stat(entry)
            if fields is not None:  # else gone since the listing
                yield int(entry), fields


def process_children(pid):
    """The processes whose parent is pid (those roscore starts in sessions of their own, say)."""
    return [child for child, fields in process_stats() if int(fields[1]) == pid]


def descendants(pid):
    """Every process below pid: its children, theirs, and so on."""
    found, todo = [], [pid]
    while todo:
        kids = process_children(todo.pop())
        found += kids
        todo += kids
    return found


def command_line(pid):
    """The arguments a process was started with, as bytes ([] once it has gone)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as args:
            return args.read().split(b"\0")[:-1]
    except OSError:
        return []


def running_below(pid, program):
    """The processes below pid with an argument that ends in program (bytes): a program's path, or a
    script's that its interpreter runs."""
    return [below for below in descendants(pid) if any(arg.endswith(program) for arg in command_line(below))]


def alive(pid):
    """Whether a process runs: a zombie, which kill(pid, 0) still reaches, does not."""
    fields = process_stat(pid)
    return fields is not None and fields[0] != "Z"


def session_members(sid):
    """Processes whose session id is sid (what a program started in its own session left behind)."""
    return [member for member, fields in process_stats() if int(fields[3]) == sid and fields[0] != "Z"]


def signal_all(pids, sig):
    """Sends sig to each of pids, those that have ended since they were listed passed over."""
    for pid in pids:
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            pass


def stop_session(pid):
    """Stops a process by its pid, and its session when it leads one: SIGTERM, then SIGKILL."""
    for sig in (signal.SIGTERM, signal.SIGKILL):
        signal_all(set(session_members(pid) + ([pid] if alive(pid) else [])), sig)
        try:
            wait_for(lambda: not alive(pid) and not session_members(pid), 5, f"pid {pid} to end", 0.05)
            return
        except AssertionError:
            continue


def resident_kib(pid):
    """The resident memory of a process in KiB (VmRSS), or None once it has gone."""
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None
