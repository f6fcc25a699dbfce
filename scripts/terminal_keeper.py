"""Puts the terminal back as make run or make keys found it when the script dies without doing so
itself (SIGKILL, or a kill while it stops). Usage: terminal_keeper.py SCRIPT_PID SETTINGS FOLDER

Started by the script (scripts/lib/terminal.sh, save_terminal) with the terminal as its standard input
and SIGUSR1 as its parent-death signal. SETTINGS is termios.tcgetattr of the terminal as the script
found it (its repr); FOLDER is the script's folder for the terminal, where keyboard.pid names the
keyboard node once it runs, and teleop.pid (make run) its tavik_teleop. SIGTERM is the script's word
that it has put the terminal back itself: the keeper then ends without touching it. When the script
dies first, the keeper first asks tavik_teleop to stop (SIGINT: it commands zero speed on its way
out), then ends the keyboard node (which would otherwise put back the script's own settings, echo
off, after the keeper), turns off the key reports a node killed with SIGKILL may have left on, puts
the saved settings back, throws away what was typed meanwhile, removes FOLDER and ends.
"""
import ast
import os
import shutil
import signal
import sys
import termios
import time

NODE_GRACE = 2.0  # the keyboard node ends within about 0.1 s of SIGTERM

# What the keyboard node pushes where the terminal reports key releases (~key_release): popped, and
# focus reporting off. A terminal without key reports ignores both; where the node popped them
# itself, the stack is as the run found it (shells pop their own before they run a command), and
# popping it empty changes nothing.
KEY_REPORTS_OFF = b"\x1b[<u\x1b[?1004l"
# A release the terminal sent before it took the pop still comes: long enough for it to be in, so
# that the flush below throws it away.
KEY_REPORTS_SETTLE = 0.1


def key_reports_off():
    try:
        fd = os.open(os.ttyname(0), os.O_WRONLY | os.O_NOCTTY)
    except OSError:
        return  # the terminal is gone
    try:
        os.write(fd, KEY_REPORTS_OFF)
        time.sleep(KEY_REPORTS_SETTLE)
    except OSError:
        pass
    finally:
        os.close(fd)


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


class Orphaned(Exception):
    """The script has died (the parent-death signal)."""


def pid_in(folder, name):
    """The process id in folder's file name, or None."""
    try:
        with open(os.path.join(folder, name)) as text:
            return int(text.read().strip() or 0) or None
    except (OSError, ValueError):
        return None


def stop_teleop(folder):
    """SIGINT to the run's tavik_teleop, when it still runs as that program (not an id reused)."""
    pid = pid_in(folder, "teleop.pid")
    if pid is None or not alive(pid):
        return
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as args:
            if not any(arg.endswith(b"/tavik_teleop") for arg in args.read().split(b"\0")):
                return
        os.kill(pid, signal.SIGINT)
    except OSError:
        pass


def end_keyboard_node(folder):
    pid = pid_in(folder, "keyboard.pid")
    if pid is None or not alive(pid):
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.kill(pid, sig)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + NODE_GRACE
        while alive(pid) and time.monotonic() < deadline:
            time.sleep(0.02)
        if not alive(pid):
            return


def main():
    script, settings, folder = int(sys.argv[1]), ast.literal_eval(sys.argv[2]), sys.argv[3]
    orphaned = []
    # tcsetattr from a process group that is not the terminal's foreground one raises SIGTTOU.
    for sig in (signal.SIGTTOU, signal.SIGINT, signal.SIGHUP, signal.SIGTSTP, signal.SIGQUIT):
        signal.signal(sig, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    def on_orphaned(*_):
        orphaned.append(True)
        raise Orphaned  # out of the sleep at once: Python would sleep on after the handler

    signal.signal(signal.SIGUSR1, on_orphaned)
    # The script may have died before the handler was in place.
    try:
        while not orphaned and os.getppid() == script:
            time.sleep(0.1)
        signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    except Orphaned:  # the parent-death signal comes once
        signal.signal(signal.SIGUSR1, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    stop_teleop(folder)
    end_keyboard_node(folder)
    key_reports_off()
    try:
        termios.tcsetattr(0, termios.TCSAFLUSH, settings)
    except (termios.error, OSError):
        pass  # the terminal is gone
    shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
