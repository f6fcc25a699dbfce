"""Puts the terminal back as make run or make keys found it when the script dies without doing so
itself (SIGKILL, or a kill while it stops). Usage: terminal_keeper.py SCRIPT_PID SETTINGS FOLDER

Started by the script (scripts/lib/terminal.sh, save_terminal) with the terminal as its standard input
and SIGUSR1 as its parent-death signal. SETTINGS is termios.tcgetattr of the terminal as the script
found it (its repr); FOLDER is the script's folder for the terminal, where keyboard.pid names the
keyboard node once it runs. SIGTERM is the script's word that it has put the terminal back itself:
the keeper then ends without touching it. When the script dies first, the keeper ends the keyboard
node (which would otherwise put back the script's own settings, echo off, after the keeper), then
turns off the key reports a node killed with SIGKILL may have left on, puts the saved settings back,
throws away what was typed meanwhile, removes FOLDER and ends.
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


def end_keyboard_node(folder):
    try:
        with open(os.path.join(folder, "keyboard.pid")) as text:
            pid = int(text.read().strip() or 0)
    except (OSError, ValueError):
        return
    if pid <= 0 or not alive(pid):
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
    signal.signal(signal.SIGUSR1, lambda *_: orphaned.append(True))
    # The script may have died before the handler was in place.
    while not orphaned and os.getppid() == script:
        time.sleep(0.1)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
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
