"""Every byte value, and bursts of thousands, into tavik_teleop_userinput through a pipe and through
a terminal.

Typed a few at a time or in a burst of thousands, every byte the node reads reaches the subscriber,
in order, once, each message carrying the byte read at its place."""
import os
import random
import termios
import time

import pytest

from vozevudu_testing.messages import teleop_fields
from vozevudu_testing.processes import Process, keyboard_in_terminal
from vozevudu_testing.tcpros import KeyTap
from vozevudu_testing.terminal import line_discipline
from vozevudu_testing.waiting import wait_for

ALL_BYTES = bytes(range(256))
BURST = 5000


LOT = 10  # bytes typed at once when typing at a person's pace


def burst(seed, exclude=b""):
    rng = random.Random(seed)
    return bytes(b for b in rng.randbytes(BURST * 2) if b not in exclude)[:BURST]


class Typist:
    """Feeds bytes to the keyboard node and checks each message that comes out against the bytes
    the node read: roscpp numbers the messages it publishes (header.seq), so message n carries the
    n-th byte read, whether or not the messages between got through."""

    def __init__(self, tap, write, transform=lambda data: data):
        self.tap = tap
        self._write = write
        self.transform = transform
        self.read = bytearray()  # what the node reads, in order
        self.burst_written = None  # when the last burst was written, on the monotonic clock

    def type(self, data, paced):
        """paced: a few bytes at a time, each lot delivered before the next, as a person types or a
        terminal sends a cursor key. Otherwise all at once."""
        lots = [data[i : i + LOT] for i in range(0, len(data), LOT)] if paced else [data]
        if not paced:
            self.burst_written = time.monotonic()
        for lot in lots:
            self._write(lot)
            self.read += self.transform(lot)
            if paced:
                wait_for(lambda: len(self.tap.payloads()) >= len(self.read), 10, "a lot of keys")

    def check(self):
        """Fails on a message that does not match; returns the seconds from the write of the last
        burst to the arrival of its last message."""
        seq0 = teleop_fields(self.tap.payloads()[0])[0]
        # By number, not by value: the last byte's value comes up many times in a burst.
        last_read = seq0 + len(self.read) - 1
        wait_for(lambda: teleop_fields(self.tap.payloads()[-1])[0] >= last_read, 20, "the message of the last byte")
        payloads = self.tap.payloads()
        positions, stamps = [], []
        for payload in payloads:
            seq, stamp, frame_len, key = teleop_fields(payload)
            assert len(payload) == 17 and frame_len == 0, "an empty frame_id and one key byte"
            position = seq - seq0
            assert 0 <= position < len(self.read) and key == self.read[position], f"message {seq} carries 0x{key:02X}"
            positions.append(position)
            stamps.append(stamp)
        assert positions == sorted(set(positions)), "in order, none twice"
        assert stamps == sorted(stamps) and stamps[0] != 0
        assert positions == list(range(len(self.read))), f"{len(self.read) - len(positions)} bytes lost"
        return self.tap.last_arrival() - self.burst_written


def test_every_byte_through_a_pipe_reaches_the_subscriber(master, figures):
    name = "piped"
    read_end, write_end = os.pipe()
    node = Process(master, "tavik_teleop_userinput", name, stdin=read_end)
    os.close(read_end)
    tap = KeyTap(master, name)
    try:
        tap.start(f"/{name}_tavik_teleop_userinput")
        tap.wait_linked(f"/{name}_tavik_teleop_userinput")
        typist = Typist(tap, lambda data: os.write(write_end, data))
        typist.type(ALL_BYTES, paced=True)
        assert len(tap.payloads()) == 256, "every byte value, typed a few at a time"
        typist.type(burst(1), paced=False)
        os.close(write_end)
        write_end = None
        assert node.wait(15) == 0, "end of input ends the node"
        burst_seconds = typist.check()
    finally:
        tap.stop()
        node.stop()
        if write_end is not None:
            os.close(write_end)
    figures(f"burst of {BURST} bytes: written to its last message received", f"{burst_seconds * 1000:.0f} ms")


@pytest.fixture
def terminal(master):
    keyboard = keyboard_in_terminal(master, "typed")
    yield keyboard
    keyboard.stop()


def test_every_byte_typed_in_a_terminal_reaches_the_subscriber(master, terminal, figures):
    mode = terminal.terminal_settings()
    assert not mode[3] & (termios.ICANON | termios.ECHO)
    # The signal characters would end the node: they have their own test below.
    signals = bytes(c for c in (mode[6][termios.VINTR], mode[6][termios.VQUIT], mode[6][termios.VSUSP]) if c)
    every = bytes(b for b in ALL_BYTES if b not in signals)
    tap = KeyTap(master, "typed")
    try:
        tap.start("/typed_tavik_teleop_userinput")
        tap.wait_linked("/typed_tavik_teleop_userinput")
        typist = Typist(tap, terminal.write, lambda data: line_discipline(data, mode)[0])
        typist.type(every, paced=True)
        paced = len(tap.payloads())
        assert paced == len(typist.read), "every byte the terminal passed on, typed a few at a time"
        typist.type(burst(2, exclude=signals), paced=False)
        burst_seconds = typist.check()
        assert terminal.proc.poll() is None
    finally:
        tap.stop()
    _, effects = line_discipline(ALL_BYTES, mode)
    figures(f"burst of {BURST} bytes: typed to its last message received", f"{burst_seconds * 1000:.0f} ms")
    for byte, effect in sorted(effects.items()):
        figures(f"terminal byte 0x{byte:02X}", effect)
    plain = [b for b in list(range(0x20)) + [0x7F] if b not in effects]
    figures("control bytes read as typed", " ".join(f"{b:02X}" for b in plain))


@pytest.mark.parametrize("char", [termios.VINTR, termios.VQUIT], ids=["interrupt", "quit"])
def test_signal_key_ends_the_node_and_restores_the_terminal(terminal, char, figures):
    key = terminal.terminal_settings()[6][char]
    typed = time.monotonic()
    terminal.write(bytes([key]))
    status = terminal.proc.wait(10)
    ended = time.monotonic() - typed
    assert status == 0, f"0x{key:02X} ended the node with status {status}"
    restored = terminal.terminal_settings()[3] == terminal.initial_settings[3]
    assert restored, "the terminal was left without line editing or echo"
    figures(f"0x{key:02X} typed to the node's exit", f"{ended * 1000:.0f} ms")
