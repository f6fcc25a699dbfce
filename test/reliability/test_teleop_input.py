"""Bad input on <name>/teleop_input: tavik_teleop drops what does not parse, keeps commanding, and
still drives on the next good key. Wall-clock time, so a stamp of 0 is long expired."""
import logging
import random
import struct
import time

import pytest

from vozevudu_testing.graph import RawPublisher
from vozevudu_testing.keys import DOWN, STOPPED, UP
from vozevudu_testing.messages import TELEOP_INPUT_MD5, teleop_payload
from vozevudu_testing.processes import Process
from vozevudu_testing.tcpros import CommandReader
from vozevudu_testing.waiting import wait_for

DESERIALIZE_ERROR = "Exception thrown when deserializing message"
BATCH = 8  # below the subscription's queue of 10, so that no case is dropped unread
RANDOM_CASES = 3000


def stamp_now():
    now = time.time()
    return int(now), int((now % 1) * 1e9)


def well_formed(payload):
    """Whether a teleop_input reader finds every field in payload (extra bytes after the key are fine)."""
    if len(payload) < 16:
        return False
    (frame_len,) = struct.unpack_from("<I", payload, 12)
    return len(payload) >= 17 + frame_len


def fixed_cases():
    """(group, payload). Built on a Up key stamped now, so that any of them read wrongly would drive."""
    sec, nsec = stamp_now()
    up = teleop_payload(ord("A"), sec, nsec)
    head = up[:12]
    cases = [("truncated", up[:length]) for length in range(17)]
    for frame_len in (1, 2, 16, 1000):
        cases.append(("frame_id past the end", head + struct.pack("<I", frame_len) + b"A"))
    cases.append(("frame_id past the end", head + struct.pack("<I", 3) + b"abc"))  # key byte missing
    for frame_len in (0xFFFFFFFF, 0xFFFFFFF0, 0x80000000, 0x7FFFFFFF):
        cases.append(("huge frame_id length", head + struct.pack("<I", frame_len) + b"A" * 64))
    # These fit, with a stamp that is long past: read, and drive nothing.
    cases.append(("well formed, old stamp", teleop_payload(ord("A"), 0, 0, frame_id=b"x" * 65536)))
    cases.append(("well formed, old stamp", teleop_payload(ord("A"), 1, 0) + b"trailing bytes"))
    return cases


def random_cases(seed=20261218):
    """Seeded random payloads; a quarter get a frame_id length that fits. Those that parse are given
    a stamp of 0 so that they drive nothing."""
    rng = random.Random(seed)
    cases = []
    for _ in range(RANDOM_CASES):
        payload = bytearray(rng.randbytes(rng.randint(0, 64)))
        if len(payload) >= 16 and rng.random() < 0.25:
            payload[12:16] = struct.pack("<I", rng.randint(0, len(payload) - 16))
        if well_formed(payload):
            payload[4:12] = bytes(8)
        cases.append(("random", bytes(payload)))
    return cases


class Teleop:
    def __init__(self, master, name):
        self.name = name
        self.proc = Process(master, "tavik_teleop", name)
        self.stream = CommandReader(master, f"{name}/set_motors", f"/{name}_tavik_teleop")
        try:
            self.stream.start()
            self.stream.wait_latest(STOPPED)
        except BaseException:
            self.close()  # a node that did not come up is not left spinning
            raise

    def deserialize_errors(self):
        return self.proc.stderr().count(DESERIALIZE_ERROR)

    def close(self):
        try:
            self.stream.stop()
        finally:
            code = self.proc.stop()
        return code


@pytest.fixture
def teleop(master, request):
    t = Teleop(master, request.param if hasattr(request, "param") else "bad")
    yield t
    assert t.close() == 0


def test_malformed_payloads_are_dropped_and_the_stream_never_stalls(master, teleop, figures):
    raw = RawPublisher(master, f"/{teleop.name}/teleop_input")
    try:
        raw.wait_connected()
        cases = fixed_cases() + random_cases()
        expected_errors = 0
        start_changes = len(teleop.stream.snapshot()[2])
        start_count = teleop.stream.snapshot()[0]
        teleop.stream.reset_gap()
        started = time.monotonic()
        for first in range(0, len(cases), BATCH):
            for _, payload in cases[first : first + BATCH]:
                raw.send(payload)
                expected_errors += not well_formed(payload)
            wait_for(
                lambda: teleop.deserialize_errors() >= expected_errors, 10, f"{expected_errors} payloads rejected"
            )
        # A good key behind all of them: once it drives, every case before it has been read.
        raw.send(teleop_payload(ord("A"), *stamp_now()))
        teleop.stream.wait_latest(UP)
        fuzz_seconds = time.monotonic() - started
        gap = teleop.stream.gap()
        assert teleop.stream.speeds_since(start_changes)[0] == UP, "a bad payload moved the motors"
        assert teleop.deserialize_errors() == expected_errors
        teleop.stream.wait_latest(STOPPED)
        assert teleop.proc.proc.poll() is None
        assert not teleop.stream.unexpected_commands()
        assert gap < 1.0, f"the command stream paused for {gap:.3f} s"
    finally:
        raw.stop()

    sent = f"{len(cases)} cases ({expected_errors} malformed, {raw.bytes_out} B)"
    figures(f"commands received during {sent}", teleop.stream.snapshot()[0] - start_count)
    figures("command bytes received", teleop.stream.bytes_in)
    figures("longest pause in the command stream", f"{gap * 1000:.1f} ms over {fuzz_seconds:.1f} s")


class _Refusals(logging.Handler):
    """Collects rospy's log lines about inbound connections it refused."""

    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        text = record.getMessage()
        if "Could not process inbound connection" in text:
            self.lines.append(text)


@pytest.mark.parametrize("teleop", ["md5"], indirect=True)
def test_publisher_with_another_checksum_is_refused(master, teleop, figures):
    refusals = _Refusals()
    logging.getLogger("rosout").addHandler(refusals)
    wrong = RawPublisher(master, f"/{teleop.name}/teleop_input", md5sum="0123456789abcdef" * 2)
    try:
        wait_for(lambda: refusals.lines, 15, "the subscription to be refused")
        assert TELEOP_INPUT_MD5 in refusals.lines[0]
        assert wrong.pub.get_num_connections() == 0
        start_changes = len(teleop.stream.snapshot()[2])
        for _ in range(20):
            wrong.send(teleop_payload(ord("A"), *stamp_now()))
        teleop.stream.wait_more(20000)
        assert teleop.stream.speeds_since(start_changes) == []
    finally:
        wrong.stop()
        logging.getLogger("rosout").removeHandler(refusals)
    figures("refused connections logged", len(refusals.lines))

    right = RawPublisher(master, f"/{teleop.name}/teleop_input")
    try:
        right.wait_connected()
        right.send(teleop_payload(ord("B"), *stamp_now()))
        teleop.stream.wait_latest(DOWN)
    finally:
        right.stop()
