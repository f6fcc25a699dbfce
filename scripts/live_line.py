"""A live line on a terminal, as top and progress bars keep one: the last line, rewritten in place
(carriage return and erase to the end of the line), with every other line written meanwhile passed
through above it, the line erased first and redrawn after.
"""
import fcntl
import os
import struct
import termios
import time


def terminal_width(fd):
    try:
        return struct.unpack("hhhh", fcntl.ioctl(fd, termios.TIOCGWINSZ, bytes(8)))[1] or 80
    except OSError:
        return 80


def reflows(env):
    """Whether the terminal re-wraps its lines when it gets narrower, as tmux, GNOME Terminal, kitty,
    Konsole and most terminals now do; xterm (XTERM_VERSION in its environment) and the Linux
    console (TERM=linux) cut them instead."""
    return "XTERM_VERSION" not in env and env.get("TERM", "") != "linux"


def write_all(fd, data):
    view = memoryview(data)
    while view:
        try:
            view = view[os.write(fd, view) :]
        except InterruptedError:
            continue


class LiveLine:
    """The live line on the terminal at fd. escapes: the terminal takes the erase to the end of the
    line (not a dumb one); encoding: the terminal's, for what is drawn (passed-through bytes go as
    they are). width is the terminal's columns as measure() read them last. rewraps: the terminal
    re-wraps a line when it gets narrower (reflows): a line drawn wider than the new width then takes
    more than one row, which measure() erases."""

    def __init__(self, fd, escapes, encoding, rewraps=True):
        self.fd = fd
        self.escapes = escapes
        self.rewraps = rewraps
        self.encoding = encoding
        self.width = terminal_width(fd)
        self.drawn = ""  # the line as drawn last, "" once erased
        self.drawn_cols = 0
        self.at = 0.0  # when it was drawn last (time.monotonic()); 0 after a pass through
        self.open = False  # a line passed through is not ended yet: the live line stays away

    def measure(self):
        """Reads the width. Narrower than the line drawn, on a terminal that re-wraps: that line now
        fills rows up to the cursor's, which go, the cursor on the first of them (to be drawn again)."""
        width = terminal_width(self.fd)
        # The rows above the cursor's that the line's columns fill (a line of exactly so many rows
        # may leave the cursor in the row after them: that one is left, rather than an older row).
        above = (self.drawn_cols - 1) // width if self.drawn_cols else 0
        if width < self.width and above and self.escapes and self.rewraps:
            write_all(self.fd, b"\r\033[%dA\033[J" % above)
            self.drawn, self.drawn_cols = "", 0
        self.width = width

    def write(self, text):
        """A line of its own, written as it is (the key help above the live line)."""
        write_all(self.fd, text.encode(self.encoding, errors="replace"))

    def erase(self):
        # Without the erase, spaces overwrite the rest of an older line, never past the width now: a
        # narrowed terminal would wrap them into a row of their own.
        if self.drawn_cols or self.drawn:
            blank = b" " * min(self.drawn_cols, max(self.width - 1, 1))
            write_all(self.fd, b"\r\033[K" if self.escapes else b"\r" + blank + b"\r")
        self.drawn, self.drawn_cols = "", 0

    def draw(self, line, cols):
        """line, cols columns wide (as status_model.render gives it), in place of the one drawn."""
        if self.escapes:
            data = "\r" + line + "\033[K"
        else:
            data = "\r" + line + " " * max(min(self.drawn_cols, max(self.width - 1, 1)) - cols, 0)
        write_all(self.fd, data.encode(self.encoding, errors="replace"))
        self.drawn, self.drawn_cols, self.at = line, cols, time.monotonic()

    def pass_through(self, data):
        """Other output (bytes, written as they are) above the line: the line is erased, and drawn
        again only after the end of the last line of data."""
        self.erase()
        write_all(self.fd, data)
        self.open = not data.endswith(b"\n")
        self.at = 0.0
