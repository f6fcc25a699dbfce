"""Terminals: their settings as the tests compare them, what the line discipline does to typed
bytes, and a cursor key held down (processes.keyboard_in_terminal starts the keyboard node in a
terminal of its own)."""
import os
import termios
import threading
import time

from .keys import CURSOR, HOLD_LIMIT, HOLD_REPEAT, UP


def terminal_settings(fd):
    """termios.tcgetattr of fd with every control character as an int, so that settings taken in
    canonical and non-canonical mode compare field by field."""
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(fd)
    return [iflag, oflag, cflag, lflag, ispeed, ospeed, [c if isinstance(c, int) else ord(c) for c in cc]]


def close_quietly(*fds):
    """Closes the file descriptors that are open; None and already closed ones are passed over."""
    for fd in fds:
        if fd is not None:
            try:
                os.close(fd)
            except OSError:
                pass


def line_discipline(data, settings):
    """What a reader of a terminal with these settings (terminal_settings) receives for the bytes
    data typed into it, with canonical mode off: (bytes delivered, {byte: what the line discipline
    did with it})."""
    iflag, lflag, cc = settings[0], settings[3], settings[6]

    def char(index):
        return cc[index] or None  # 0 disables the character

    special = {}
    if iflag & termios.IXON:
        special[char(termios.VSTART)] = "IXON start output"
        special[char(termios.VSTOP)] = "IXON stop output"
    if lflag & termios.ISIG:
        special[char(termios.VINTR)] = "ISIG SIGINT"
        special[char(termios.VQUIT)] = "ISIG SIGQUIT"
        special[char(termios.VSUSP)] = "ISIG SIGTSTP"
    special.pop(None, None)
    out = bytearray()
    effects = {}
    for byte in data:
        if byte in special:
            effects[byte] = special[byte]
            continue
        if byte == 0x0D and iflag & termios.IGNCR:
            effects[byte] = "IGNCR dropped"
            continue
        if byte == 0x0D and iflag & termios.ICRNL:
            effects[byte] = "ICRNL read as 0x0A"
            byte = 0x0A
        elif byte == 0x0A and iflag & termios.INLCR:
            effects[byte] = "INLCR read as 0x0D"
            byte = 0x0D
        if iflag & termios.ISTRIP and byte & 0x80:
            effects[byte] = "ISTRIP high bit cleared"
            byte &= 0x7F
        out.append(byte)
    return bytes(out), effects


class HeldKey:
    """A cursor key held down: its bytes written to a keyboard node's terminal (keyboard.write) over
    and over, as a held key repeats, every interval seconds for HOLD_LIMIT seconds at most. type_key,
    when given, types one repeat instead (a tmux window's keys("Up"), say). until, when given, is
    asked before each repeat; once it is true that repeat is the last. A terminal that has gone
    (OSError) ends it. sent counts the repeats typed."""

    def __init__(self, keyboard=None, keys=CURSOR[UP], type_key=None, interval=HOLD_REPEAT, until=None):
        self._stop = threading.Event()
        self.sent = 0
        type_key = type_key or (lambda: keyboard.write(keys))

        def repeat():
            deadline = time.monotonic() + HOLD_LIMIT
            while not self._stop.is_set() and time.monotonic() < deadline:
                last = until is not None and until()
                try:
                    type_key()
                except OSError:
                    return
                self.sent += 1
                if last:
                    return
                self._stop.wait(interval)

        self.thread = threading.Thread(target=repeat, daemon=True)
        self.thread.start()

    def release(self, timeout=5.0):
        self._stop.set()
        self.thread.join(timeout)
