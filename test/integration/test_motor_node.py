"""tavik_teleop against a real master under simulated time, read straight off the wire."""
import re
import struct
import time

import pytest

from vozevudu_testing.graph import RawPublisher
from vozevudu_testing.keys import DOWN, LEFT, LETTER, RIGHT, STOPPED, UP
from vozevudu_testing.messages import command_bytes, teleop_payload
from vozevudu_testing.waiting import wait_for

T0 = 1000.0


def without_seq(speeds):
    """A command as tavik_teleop sends it, from its stamp on (roscpp writes the sequence number)."""
    return command_bytes(speeds)[4:]


def log_messages(proc, level="INFO"):
    """The texts of the node's log lines of a level (INFO on standard output, WARN on standard
    error), colours taken off."""
    out = re.sub(r"\x1b\[[0-9;]*m", "", proc.stdout() if level == "INFO" else proc.stderr())
    return [line.split("]: ", 1)[1] for line in out.splitlines() if line.startswith(f"[ {level}]")]


@pytest.mark.parametrize("key,speeds", [(LETTER[speeds], speeds) for speeds in (UP, DOWN, RIGHT, LEFT)])
def test_cursor_key_drives_its_row_for_half_a_second(teleop, key, speeds):
    teleop.press(key, T0)
    teleop.reader.wait_latest(speeds)
    assert teleop.reader.snapshot()[2][-1][2][4:] == without_seq(speeds)
    teleop.clock.set(T0 + 0.499)
    teleop.reader.wait_more()
    assert teleop.reader.snapshot()[1] == speeds
    teleop.clock.set(T0 + 0.5)  # stamp + 0.5 s exactly is already expired
    teleop.reader.wait_latest(STOPPED)
    wait_for(lambda: teleop.stop_lines() == 1, 5, "one stop line")
    assert log_messages(teleop.proc, "WARN") == [], "clocks that agree are not worth a warning"


def test_start_up_logs_two_lines_then_commands_zero_speed_without_a_stop_line(teleop):
    teleop.reader.wait_more()
    _, _, changes = teleop.reader.snapshot()
    assert [(change[1], change[2][4:]) for change in changes] == [(STOPPED, without_seq(STOPPED))]
    assert log_messages(teleop.proc) == ["waiting for userinput commands...", "current max wait time is:  0.500000"]


def test_stop_is_logged_once_for_each_stop(teleop):
    for i, (key, speeds) in enumerate([(b"A", UP), (b"C", RIGHT)]):
        t = T0 + i
        teleop.set_clock_before_a_key(t)
        teleop.press(key, t)
        teleop.reader.wait_latest(speeds)
        assert teleop.stop_lines() == i
        teleop.clock.set(t + 0.5)
        teleop.reader.wait_latest(STOPPED)
        teleop.reader.wait_more()
        assert teleop.stop_lines() == i + 1
    assert log_messages(teleop.proc)[2:] == ["no key press; stopping movement"] * 2


@pytest.mark.parametrize("key", [b"a", 0x1B], ids=["lower-case-a", "escape"])
def test_other_key_sends_nothing_while_it_counts(teleop, key):
    reader = teleop.reader
    teleop.press(b"A", T0)
    reader.wait_latest(UP)
    teleop.set_clock_before_a_key(T0 + 0.1)
    held_from = len(reader.snapshot()[2])
    teleop.press(key, T0 + 0.1)  # counts until T0 + 0.6, past the end of Up's window
    quiet_count = reader.wait_quiet()
    teleop.clock.set(T0 + 0.6)
    reader.wait_latest(STOPPED)
    assert reader.first_change_after(held_from) == (quiet_count, STOPPED), "a command went out while holding"
    assert teleop.stop_lines() == 1

    # Held from idle: the zero commands pause too, and come back without another stop line.
    teleop.set_clock_before_a_key(T0 + 1.0)
    teleop.press(key, T0 + 1.0)
    quiet_count = reader.wait_quiet()
    changes = len(reader.snapshot()[2])
    teleop.clock.set(T0 + 1.5)
    wait_for(lambda: reader.snapshot()[0] > quiet_count, 10, "zero commands again")
    reader.wait_more()
    _, latest, history = reader.snapshot()
    assert (latest, len(history)) == (STOPPED, changes)
    assert teleop.stop_lines() == 1


def test_switching_cursor_keys_goes_straight_from_row_to_row(teleop):
    reader = teleop.reader
    teleop.press(b"A", T0)
    reader.wait_latest(UP)
    up_at = len(reader.snapshot()[2]) - 1
    teleop.set_clock_before_a_key(T0 + 0.2)
    teleop.press(b"D", T0 + 0.2)
    reader.wait_latest(LEFT)
    assert reader.speeds_since(up_at) == [UP, LEFT]
    assert teleop.stop_lines() == 0

    teleop.clock.set(T0 + 0.6)  # Up's window is over, Left's is not
    reader.wait_more(10000)
    stop_asked = time.monotonic()
    teleop.clock.set(T0 + 0.7)
    reader.wait_latest(STOPPED)
    assert reader.speeds_since(up_at) == [UP, LEFT, STOPPED]
    assert reader.snapshot()[2][-1][0] >= stop_asked, "stopped before Left's window was over"
    assert teleop.stop_lines() == 1


@pytest.mark.parametrize("stamp", [T0 - 0.5, T0 - 3.0, 0.0], ids=["half-a-second-old", "seconds-old", "zero"])
def test_stale_key_drives_nothing_and_says_the_clocks_disagree(teleop, stamp):
    reader = teleop.reader
    teleop.press(b"x", T0)  # holds: commands pause, so their return shows the stale key was taken
    quiet_count = reader.wait_quiet()
    changes = len(reader.snapshot()[2])
    teleop.press(b"A", stamp)
    wait_for(lambda: reader.snapshot()[0] > quiet_count, 10, "commands again")
    reader.wait_more()
    _, latest, history = reader.snapshot()
    assert (latest, len(history)) == (STOPPED, changes), "a stale key drove"
    assert teleop.stop_lines() == 0
    (warning,) = wait_for(lambda: log_messages(teleop.proc, "WARN"), 5, "a clock warning")
    assert f"stamped {T0 - stamp:.3f} s behind" in warning and "keys do nothing" in warning and "chrony" in warning


@pytest.mark.parametrize("ahead", [2.0, 3600.0], ids=["2-s", "an-hour"])
def test_key_stamped_ahead_of_the_clock_counts_half_a_second_from_its_arrival(teleop, ahead):
    """A keyboard machine whose clock runs ahead must not make a tap drive for longer."""
    reader = teleop.reader
    teleop.press(b"A", T0 + ahead)
    # A second key, within the warnings' throttle. Down shows that it has arrived too: arriving after
    # the clock below moved on, it would count from then.
    teleop.press(b"B", T0 + ahead + 0.01)
    reader.wait_latest(DOWN)
    teleop.clock.set(T0 + 0.499)
    reader.wait_more(10000)
    assert reader.snapshot()[1] == DOWN
    stop_asked = time.monotonic()
    teleop.clock.set(T0 + 0.5)
    reader.wait_latest(STOPPED)
    assert reader.snapshot()[2][-1][0] >= stop_asked, "stopped before 0.5 s after the key arrived"
    wait_for(lambda: teleop.stop_lines() == 1, 5, "one stop line")
    (warning,) = log_messages(teleop.proc, "WARN")
    assert f"stamped {ahead:.3f} s ahead" in warning and "chrony" in warning


@pytest.mark.parametrize(
    "payload,drives",
    [
        (teleop_payload(ord("A"), sec=int(T0))[:-1], None),  # 16 bytes: the key byte missing
        (struct.pack("<IIII", 0, int(T0), 0, 100) + b"abA", None),  # frame_id longer than the rest
        (struct.pack("<IIII", 0, int(T0), 0, 0xFFFFFFFF) + b"A", None),
        (teleop_payload(ord("A"), sec=0xFFFFFFFF, nsec=999999999), UP),  # the last stamp there is
    ],
    ids=["key-byte-missing", "frame-id-past-the-end", "frame-id-length-4g", "stamp-at-the-end-of-time"],
)
def test_bad_key_message_leaves_the_node_driving(master, teleop, payload, drives):
    raw = RawPublisher(master, "/r1/teleop_input")
    try:
        raw.wait_connected()
        raw.send(payload)
        if drives:
            teleop.reader.wait_latest(drives)
        else:  # roscpp refuses it and says so
            refusal = f"deserializing message of length [{len(payload)}]"
            wait_for(lambda: refusal in teleop.proc.stderr(), 10, "the refusal")
            assert "Buffer Overrun" in teleop.proc.stderr()
        teleop.press(b"D", T0)  # sent after the bad one on the same connection
        teleop.reader.wait_latest(LEFT)
        assert teleop.proc.proc.poll() is None
    finally:
        raw.stop()


def test_at_a_rate_a_key_counts_max_wait_and_its_zero_comes_with_the_clock_that_ends_it(master, teleop_factory):
    """At 2 commands a second a pass comes every 0.5 s: a key or a zero that waited for the next pass
    would come up to half a second late. The key counts 0.7 s of simulated time (_max_wait:=0.7)."""
    name = "rate2sim"
    try:
        teleop = teleop_factory(name, "_rate:=2", "_max_wait:=0.7")
        reader = teleop.reader
        assert log_messages(teleop.proc)[:2] == ["waiting for userinput commands...", "current max wait time is:  0.700000"]
        pressed = time.monotonic()
        teleop.press(b"A", T0)
        reader.wait_latest(UP)
        assert reader.snapshot()[2][-1][0] - pressed < 0.05, "the key waited for a pass"

        teleop.clock.set(T0 + 0.699)
        reader.wait_more(2)  # the second was decided a period after this clock had come
        assert reader.snapshot()[1] == UP, "the key counted less than 0.7 s"
        ended = time.monotonic()
        teleop.clock.set(T0 + 0.7)
        reader.wait_latest(STOPPED)
        assert reader.snapshot()[2][-1][0] - ended < 0.05, "the zero waited for a pass"
        assert teleop.stop_lines() == 1
    finally:
        for parameter in ("rate", "max_wait"):  # roscpp leaves them on the master
            master.delete_param(f"/{name}_tavik_teleop/{parameter}")
