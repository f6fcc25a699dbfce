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
    they are). width is the terminal's columns as measure() read them last."""

    def __init__(self, fd, escapes, encoding):
        self.fd = fd
        self.escapes = escapes
        self.encoding = encoding
        self.width = terminal_width(fd)
        self.drawn = ""  # the line as drawn last, "" once erased
        self.drawn_cols = 0
        self.at = 0.0  # when it was drawn last (time.monotonic()); 0 after a pass through
        self.open = False  # a line passed through is not ended yet: the live line stays away

    def measure(self):
        self.width = terminal_width(self.fd)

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
