"""A real terminal on a display of its own: KittyOnXvfb starts Xvfb (its own key repeat set with
-ardelay and -arinterval) and kitty in it running a command, focuses kitty's window and sends keys as
X key press and release events (XTest), as a person's keyboard does. kitty runs with no user
configuration (its own folders, no config file, no remote control), so nothing of the machine's
leaks in and no socket is left. close() ends kitty, Xvfb and everything started under them, by
process id and session, on every way out; a test process killed outright takes Xvfb and kitty with
it (their parent-death signal).

Measured on a 15-core EPYC (Debian 12, kitty 0.26.5, software OpenGL): Xvfb is up in 0.2 s, kitty's
window and its command in 0.7 s; the first answer to a query takes a few hundred ms more, later
ones a few ms.
"""
import os
import shutil
import subprocess
import tempfile
import time

from .processes import StartedProcesses, installed, stop_session
from .waiting import wait_for

# Xvfb and kitty get SIGTERM when the test process dies, even by SIGKILL (kitty then hangs up on
# its command).
ENDS_WITH_US = ("setpriv", "--pdeathsig", "TERM")

# X key names (keysyms) of the keys the tests press.
KEYSYMS = {"Up": "Up", "Down": "Down", "Right": "Right", "Left": "Left", "q": "q", "a": "a"}


def _x():
    """python3-xlib, imported where it is used, so that the tests that need no display import this
    module on a machine without it."""
    from Xlib import X, XK, display
    from Xlib.ext import xtest

    return X, XK, display, xtest


class KittyOnXvfb:
    """command (a list) in kitty on a fresh Xvfb display, with env as its environment (DISPLAY and
    kitty's own folders are set here). repeat: (delay s, interval s) of the display's key repeat, or
    None for none. dump(): every byte the command wrote to the terminal (kitty's --dump-bytes)."""

    def __init__(self, command, env, repeat=(0.5, 0.033), cwd=None, width=1000, height=700):
        self.folder = tempfile.mkdtemp(prefix="vozevudu-kitty-")
        self.xvfb = self.kitty = self.x = None
        self.started = StartedProcesses()
        self.dump_path = os.path.join(self.folder, "dump")
        try:
            self._start_xvfb(repeat, width, height)
            self._start_kitty(command, env, cwd)
        except BaseException:
            self.close()  # a terminal that did not come up leaves nothing behind
            raise

    @staticmethod
    def version():
        """kitty's version, as it prints it ("0.26.5")."""
        done = subprocess.run([str(installed("kitty")), "--version"], capture_output=True, text=True, timeout=30)
        words = done.stdout.split()
        return words[1] if len(words) > 1 else "?"

    def _start_xvfb(self, repeat, width, height):
        # -displayfd: Xvfb takes the first free display itself and writes its number, so that two runs
        # at once never race for one.
        read_end, write_end = os.pipe()
        args = [*ENDS_WITH_US, str(installed("Xvfb")), "-displayfd", str(write_end), "-nolisten", "tcp", "-noreset"]
        args += ["-screen", "0", f"{width}x{height}x24"]
        if repeat:
            args += ["-ardelay", str(round(repeat[0] * 1000)), "-arinterval", str(round(repeat[1] * 1000))]
        try:
            self.xvfb = subprocess.Popen(
                args,
                pass_fds=[write_end],
                stdin=subprocess.DEVNULL,
                stdout=subprocess.DEVNULL,
                stderr=open(os.path.join(self.folder, "xvfb.log"), "wb"),
                start_new_session=True,
            )
        finally:
            os.close(write_end)
        number = b""
        deadline = time.monotonic() + 30
        try:
            while not number.endswith(b"\n"):
                assert time.monotonic() < deadline and self.xvfb.poll() is None, "Xvfb did not start"
                chunk = os.read(read_end, 16)
                assert chunk, "Xvfb did not start: " + open(os.path.join(self.folder, "xvfb.log")).read()
                number += chunk
        finally:
            os.close(read_end)
        self.display_name = f":{number.decode().strip()}"
        X, _, display, _ = _x()
        self.x = display.Display(self.display_name)
        if not repeat:
            self.x.change_keyboard_control(auto_repeat_mode=X.AutoRepeatModeOff)
            self.x.sync()

    def _start_kitty(self, command, env, cwd):
        own = os.path.join(self.folder, "home")
        os.makedirs(own)
        run_env = {k: v for k, v in env.items() if k not in ("WAYLAND_DISPLAY", "KITTY_LISTEN_ON", "KITTY_WINDOW_ID")}
        run_env.update(DISPLAY=self.display_name, LIBGL_ALWAYS_SOFTWARE="1", KITTY_CONFIG_DIRECTORY=own)
        # kitty's own cache and runtime folders go in this folder too; the command gets the caller's.
        kitty_env = dict(run_env, XDG_CACHE_HOME=own, XDG_RUNTIME_DIR=own, XDG_CONFIG_HOME=own)
        restore = [f"{k}={run_env[k]}" for k in ("XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME") if k in run_env]
        unset = [arg for k in ("XDG_CACHE_HOME", "XDG_RUNTIME_DIR", "XDG_CONFIG_HOME") if k not in run_env
                 for arg in ("-u", k)]
        self.kitty = subprocess.Popen(
            [
                *ENDS_WITH_US, str(installed("kitty")), "--config", "NONE", "--class", "vozevudu-test",
                "-o", "allow_remote_control=no", "-o", "update_check_interval=0", "-o", "confirm_os_window_close=0",
                "--dump-bytes", self.dump_path, *(["--directory", str(cwd)] if cwd else []),
                "env", *unset, "--", *restore, *command,
            ],
            env=kitty_env,
            stdin=subprocess.DEVNULL,
            stdout=open(os.path.join(self.folder, "kitty.log"), "wb"),
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        self.window = wait_for(self._kitty_window, 60, "kitty's window")
        self.focus()

    def _kitty_window(self):
        assert self.kitty.poll() is None, f"kitty ended with status {self.kitty.returncode}: {self.kitty_log()}"
        X, _, _, _ = _x()
        todo = list(self.x.screen().root.query_tree().children)
        while todo:
            window = todo.pop()
            try:
                klass = window.get_wm_class()
                if klass and "vozevudu-test" in klass and window.get_attributes().map_state == X.IsViewable:
                    return window
                todo += window.query_tree().children
            except Exception:  # a window that went meanwhile
                continue
        return None

    def kitty_log(self):
        try:
            with open(os.path.join(self.folder, "kitty.log"), errors="replace") as log:
                return log.read()
        except FileNotFoundError:
            return ""

    def focus(self):
        """Gives kitty's window the keyboard focus (there is no window manager to do it)."""
        X, _, _, _ = _x()
        self.window.set_input_focus(X.RevertToParent, X.CurrentTime)
        self.x.sync()

    def unfocus(self):
        """Takes the keyboard focus away from kitty, as a click on another window does."""
        X, _, _, _ = _x()
        self.x.set_input_focus(X.NONE, X.RevertToNone, X.CurrentTime)
        self.x.sync()

    def _keycode(self, key):
        _, XK, _, _ = _x()
        code = self.x.keysym_to_keycode(XK.string_to_keysym(KEYSYMS.get(key, key)))
        assert code, f"no key {key} on the display"
        return code

    def press(self, key):
        """Sends the X key press of key (an X key name: Up, q), and waits until the X server has it;
        returns the monotonic ns taken just before it was sent."""
        return self._send(key, True)

    def release(self, key):
        """Sends the X key release of key, as press()."""
        return self._send(key, False)

    def _send(self, key, down):
        X, _, _, xtest = _x()
        self.remember_started()
        code = self._keycode(key)
        sent = time.monotonic_ns()
        xtest.fake_input(self.x, X.KeyPress if down else X.KeyRelease, code)
        self.x.sync()
        return sent

    def tap(self, key):
        self.press(key)
        self.release(key)

    def dump(self):
        """Every byte the command has written to the terminal so far."""
        try:
            with open(self.dump_path, "rb") as dump:
                return dump.read()
        except FileNotFoundError:
            return b""

    def wait_dump(self, data, timeout=30.0):
        """Waits until the command has written data (bytes) to the terminal."""
        wait_for(lambda: data in self.dump(), timeout, f"{data!r} on the terminal")

    def remember_started(self):
        """Notes every process started under kitty so far, for close() to make sure of."""
        if self.kitty is not None and self.kitty.poll() is None:
            self.started.remember_below(self.kitty.pid)

    def running(self):
        return self.kitty is not None and self.kitty.poll() is None

    def close(self):
        """Ends kitty (its command gets SIGHUP, as when a terminal window is closed), then whatever
        it started and left running, then Xvfb."""
        try:
            if self.kitty is not None:
                self.remember_started()
                if self.kitty.poll() is None:
                    self.kitty.terminate()
                    try:
                        self.kitty.wait(10)
                    except subprocess.TimeoutExpired:
                        pass
                stop_session(self.kitty.pid)
                if self.kitty.poll() is None:
                    self.kitty.kill()
                self.kitty.wait(10)
                self.started.stop_left(20)
        finally:
            try:
                if self.x is not None:
                    try:
                        self.x.close()
                    except Exception:
                        pass
                if self.xvfb is not None:
                    stop_session(self.xvfb.pid)
                    self.xvfb.wait(10)
            finally:
                shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
