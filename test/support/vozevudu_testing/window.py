"""`make run` and `make keys` in a tmux window (processes.TmuxTerminal), as a person runs them: the
terminal's settings before and after, make's exit status, the status line as the window shows it,
and the run's own processes."""
import os
import shutil
import tempfile

from .processes import TmuxTerminal, command_line, descendants
from .waiting import wait_for
from .workspace import REPO

START_TIMEOUT = 240  # installing and building come first; in a built workspace a few seconds

# make TARGET after the shell command $5 (such as `stty tostop`; `:` for none), with the terminal's
# settings (stty -g) before and after it and its exit status in files of the folder $1 (tmux's own
# word of a command's end comes late at times); the window's terminal stays open after it.
MAKE_IN_A_WINDOW = (
    'eval "$5"; stty -g >"$1/before"; make -s "$2" NAME="$3" >"$4"; status=$?; stty -g >"$1/after";'
    ' echo $status >"$1/status"; exec sleep 3600'
)


class MakeWindow(TmuxTerminal):
    """`make -s TARGET NAME=name` in a tmux window of its own, with a folder of its own for the
    terminal's settings and the run's logs. output: where make's standard output goes (the window's
    terminal by default); before: a shell command run first in the window's shell."""

    def __init__(self, target, name, env, width=80, output="/dev/stdout", before=":"):
        self.name = name
        self.folder_of_run = tempfile.mkdtemp(prefix="vozevudu-status-")
        env = dict(env, ROS_HOME=self.folder_of_run, VOZEVUDU_LOG_DIR=self.folder_of_run)
        # Every signal at its default, as a terminal window starts its shell.
        command = ["env", "--default-signal", "bash", "-c", MAKE_IN_A_WINDOW, "bash", self.folder_of_run, target, name,
                   output, before]
        try:
            super().__init__(command, env, width=width, cwd=REPO)
        except BaseException:
            shutil.rmtree(self.folder_of_run, ignore_errors=True)
            raise

    def settings(self, when):
        """The terminal's settings (stty -g) before or after make, as the window's shell saw them."""
        with open(os.path.join(self.folder_of_run, when)) as settings:
            return settings.read().strip()

    def exit_status(self):
        """make's exit status once it has ended, else None."""
        try:
            with open(os.path.join(self.folder_of_run, "status")) as status:
                text = status.read()
        except FileNotFoundError:
            return None
        return int(text) if text.endswith("\n") else None

    def wait_exit(self, timeout):
        """make's exit status, once it has ended within timeout seconds (with the screen if not)."""
        try:
            wait_for(lambda: self.exit_status() is not None, timeout, "make to end")
        except AssertionError as error:
            raise AssertionError("\n".join([str(error), *self.screen()])) from None
        return self.exit_status()

    def script_pid(self, script):
        """The process of scripts/SCRIPT (run, keys) below make."""

        def find():
            for pid in descendants(self.pane_pid):
                if command_line(pid)[:2] == [b"bash", f"scripts/{script}".encode()]:
                    return pid
            return None

        return wait_for(find, 10, f"make to start scripts/{script}")

    def log(self):
        """The text of the run's log (make run), or "" before it has one."""
        for entry in os.listdir(self.folder_of_run):
            if entry.endswith(".log"):
                with open(os.path.join(self.folder_of_run, entry), errors="replace") as log:
                    return log.read()
        return ""

    def close(self):
        try:
            super().close()
        finally:
            shutil.rmtree(self.folder_of_run, ignore_errors=True)


def window_env(ros_env, **changes):
    """The environment of a window: ros_env without make's and tmux's own, Debian's tools first."""
    env = {k: v for k, v in ros_env.items() if k not in ("MAKEFLAGS", "TERM", "TMUX", "ROS_HOSTNAME")}
    env.update(PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""), LC_ALL="C.UTF-8")
    env.update(changes)
    return env


def status_row_or_none(window, name):
    """The status line when it is the window's last line that is not empty, else None."""
    rows = [row for row in window.screen() if row.strip()]
    return rows[-1] if rows and rows[-1].startswith(f"{name} | ") else None


def status_row(window, name):
    """(the rows above the status line, the status line) as the window shows them."""
    rows = window.screen()
    while rows and not rows[-1].strip():
        rows.pop()
    assert rows and rows[-1].startswith(f"{name} | "), f"no status line last: {rows}"
    return rows[:-1], rows[-1]
