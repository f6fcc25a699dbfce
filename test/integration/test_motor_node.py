"""tavik_teleop against a real master under simulated time, read straight off the wire."""
import os
import pathlib
import re
import time

import pytest

from vozevudu_testing.keys import DOWN, LEFT, LETTER, RIGHT, STOPPED, UP
from vozevudu_testing.messages import command_bytes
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


@pytest.mark.parametrize(
    "offset,warning",
    [(2.0, "stamped 2.000 s ahead"), (-0.3, None), (-3.0, "stamped 3.000 s behind")],
    ids=["2-s-ahead", "0.3-s-behind", "3-s-behind"],
)
def test_key_stamped_off_the_clock_counts_from_the_earlier_of_its_stamp_and_arrival(teleop, offset, warning):
    """A keyboard machine whose clock runs ahead must not make a tap drive for longer; one behind
    shortens it, and from 0.5 s behind a key drives nothing. The rule at its edges: test_key_window.cpp
    (KeyClock)."""
    reader = teleop.reader
    teleop.press(b"x", T0)  # holds: commands pause, so their return shows the next key was taken
    quiet_count = reader.wait_quiet()
    changes = len(reader.snapshot()[2])
    teleop.press(b"A", T0 + offset)  # arrives at T0 by the node's clock
    window_end = T0 + min(offset, 0.0) + 0.5
    if window_end > T0:
        reader.wait_latest(UP)
        teleop.clock.set(window_end - 0.001)
        reader.wait_more(10000)
        assert reader.snapshot()[1] == UP
        stop_asked = time.monotonic()
        teleop.clock.set(window_end)
        reader.wait_latest(STOPPED)
        assert reader.snapshot()[2][-1][0] >= stop_asked, "stopped before the key's window was over"
        wait_for(lambda: teleop.stop_lines() == 1, 5, "one stop line")
    else:
        wait_for(lambda: reader.snapshot()[0] > quiet_count, 10, "commands again")
        reader.wait_more()
        _, latest, history = reader.snapshot()
        assert (latest, len(history)) == (STOPPED, changes), "a stale key drove"
        assert teleop.stop_lines() == 0
    if warning is None:
        assert log_messages(teleop.proc, "WARN") == [], "clocks this close are not worth a warning"
    else:
        (said,) = wait_for(lambda: log_messages(teleop.proc, "WARN"), 5, "a clock warning")
        assert warning in said and "chrony" in said
        assert offset > 0 or "keys do nothing" in said


# A key or a zero that waited for the next pass at 2 a second comes up to 0.5 s late: the bound is at
# that fault; the milliseconds are the benchmark's.
PASS_FAULT = 0.25


def test_at_a_rate_a_key_counts_max_wait_and_its_zero_comes_with_the_clock_that_ends_it(teleop_factory):
    """At 2 commands a second a pass comes every 0.5 s: a key or a zero that waited for the next pass
    would come up to half a second late. The key counts 0.7 s of simulated time (_max_wait:=0.7)."""
    teleop = teleop_factory("rate2sim", "_rate:=2", "_max_wait:=0.7")
    reader = teleop.reader
    assert log_messages(teleop.proc)[:2] == ["waiting for userinput commands...", "current max wait time is:  0.700000"]
    pressed = time.monotonic()
    teleop.press(b"A", T0)
    reader.wait_latest(UP)
    assert reader.snapshot()[2][-1][0] - pressed < PASS_FAULT, "the key waited for a pass"

    teleop.clock.set(T0 + 0.699)
    reader.wait_more(2)  # the second was decided a period after this clock had come
    assert reader.snapshot()[1] == UP, "the key counted less than 0.7 s"
    ended = time.monotonic()
    teleop.clock.set(T0 + 0.7)
    reader.wait_latest(STOPPED)
    assert reader.snapshot()[2][-1][0] - ended < PASS_FAULT, "the zero waited for a pass"
    assert teleop.stop_lines() == 1


def held(start, delay, interval, length):
    """The stamps of a key held from start for length seconds, as a terminal repeats it."""
    stamps = [start]
    t = start + delay
    while t <= start + length + 1e-9:
        stamps.append(round(t, 6))
        t += interval
    return stamps


def hold_key(teleop, stamps, settle):
    """Sends Up at each stamp, the clock moved there first: a pass at a byte's stamp with the byte
    before still the newest shows whether that one counted up to there. settle: the commands that
    let the node take in a clock or a key (they come over connections of their own), so that each
    key arrives at its stamp."""
    for t in stamps:
        teleop.clock.set(t)
        teleop.reader.wait_more(settle)
        teleop.press(b"A", t)
        teleop.reader.wait_latest(UP)
        teleop.reader.wait_more(settle)


# A repeat after 0.75 s, then 32 a second: stamps that are whole nanoseconds as simulated time sends
# them. Learned, a repeat counts until its next is due, plus 20 ms of tolerance and 20 ms of slack
# (0.07125 s); a press until its first repeat is due, plus the same (0.79 s).
DELAY, INTERVAL = 0.75, 0.03125


@pytest.mark.parametrize(
    "args,breaks,repeat_window,press_window",
    [
        (("_learn_repeat:=true",), 0, 0.07125, 0.79),
        ((), 1, 0.5, 0.5),
        (("_learn_repeat:=true", "_rate:=100"), 0, 0.07125, 0.79),
    ],
    ids=["learned", "fixed", "learned-at-a-rate"],
)
def test_a_held_key_drives_without_a_break_once_its_repeat_is_learned(teleop_factory, args, breaks, repeat_window, press_window):
    """The first hold teaches the repeat; the next drives from its press to just after its last
    repeat without a zero between, where the fixed window stops once, at 0.5 s. A tap then counts
    until its first repeat could have come."""
    teleop = teleop_factory("repeat", *args)
    reader = teleop.reader
    settle = 3 if "_rate:=100" in args else 2000
    said = log_messages(teleop.proc)
    assert any(line.startswith("learning the key repeat") for line in said) == (breaks == 0)
    hold_key(teleop, held(T0, DELAY, INTERVAL, 1.2), settle)
    if breaks == 0:
        (learned,) = wait_for(
            lambda: [line for line in log_messages(teleop.proc) if line.startswith("learned the key")], 5, "the repeat"
        )
        assert learned == "learned the key repeat: 0.75 s, 32 a second"
    last = held(T0, DELAY, INTERVAL, 1.2)[-1]
    teleop.clock.set(last + 1.0)
    reader.wait_latest(STOPPED)
    stops = teleop.stop_lines()

    start = T0 + 3.0
    stamps = held(start, DELAY, INTERVAL, 1.0)
    teleop.clock.set(start)
    reader.wait_more(settle)
    from_index = len(reader.snapshot()[2])
    hold_key(teleop, stamps, settle)
    assert reader.speeds_since(from_index) == [UP] + [STOPPED, UP] * breaks
    assert teleop.stop_lines() == stops + breaks

    # The release: zero when the last repeat's window ends (to the millisecond: the window's 20 ms
    # parts are no whole binary fraction of a second, as the clock's seconds are sent).
    teleop.clock.set(stamps[-1] + repeat_window - 0.001)
    reader.wait_more(settle)
    assert reader.snapshot()[1] == UP, "stopped before the last repeat's window was over"
    teleop.clock.set(stamps[-1] + repeat_window + 0.001)
    reader.wait_latest(STOPPED)
    assert teleop.stop_lines() == stops + breaks + 1

    tap = start + 3.0
    teleop.clock.set(tap)
    reader.wait_more(settle)
    teleop.press(b"A", tap)
    reader.wait_latest(UP)
    reader.wait_more(settle)
    teleop.clock.set(tap + press_window - 0.001)
    reader.wait_more(settle)
    assert reader.snapshot()[1] == UP, "a tap stopped before its first repeat could have come"
    teleop.clock.set(tap + press_window + 0.001)
    reader.wait_latest(STOPPED)
    assert log_messages(teleop.proc, "WARN") == []

    # A key stamped 0.6 s before its arrival is too old for the 0.5 s window, and stays too old
    # however long a learned press may count.
    late = tap + 2.0
    teleop.clock.set(late)
    reader.wait_more(settle)
    changes = len(reader.snapshot()[2])
    teleop.press(b"A", late - 0.6)
    wait_for(lambda: log_messages(teleop.proc, "WARN"), 5, "the warning of a key too old to count")
    reader.wait_more(settle)
    assert len(reader.snapshot()[2]) == changes and reader.snapshot()[1] == STOPPED, "a key too old drove"


def test_a_paste_after_a_press_teaches_nothing_and_each_byte_counts_max_wait(teleop_factory):
    """A press, then twelve A pasted in one write 0.6 s later (stamped 20 us apart): no repeat a
    keyboard makes, so nothing is learned, the paste counts 0.5 s from its arrival, and so does a
    tap after it (a paste taken for a repeat made later taps count twice max_wait)."""
    teleop = teleop_factory("paste", "_learn_repeat:=true")
    teleop.set_clock_before_a_key(T0)
    teleop.press(b"A", T0)
    teleop.reader.wait_latest(UP)
    pasted = T0 + 0.6
    teleop.clock.set(pasted)
    teleop.reader.wait_latest(STOPPED)
    for i in range(12):
        teleop.press(b"A", pasted + i * 0.00002)
    teleop.reader.wait_latest(UP)
    teleop.reader.wait_more(2000)
    teleop.clock.set(pasted + 0.5)
    teleop.reader.wait_latest(STOPPED, timeout=3)
    tap = T0 + 3.0
    teleop.set_clock_before_a_key(tap)
    teleop.press(b"A", tap)
    teleop.reader.wait_latest(UP)
    teleop.reader.wait_more(2000)
    teleop.clock.set(tap + 0.5)
    teleop.reader.wait_latest(STOPPED, timeout=3)
    assert not [line for line in log_messages(teleop.proc) if line.startswith("learned the key")]


def kept_repeat_file(ros_home, name):
    return pathlib.Path(ros_home, "vozevudu", "key_repeat", f"{name}_tavik_teleop")


def test_the_next_run_starts_from_the_kept_repeat_and_its_first_hold_does_not_break(teleop_factory, own_ros_home):
    """The repeat one run learned is kept under the ROS home, per node: the next run of the node starts
    from it, says so, and drives its first hold without a break, where a run that learns afresh (the
    first, or another robot's) stops once. Every hold still teaches: a changed rate is learned."""
    first = teleop_factory("kept", "_learn_repeat:=true")
    assert f"no key repeat kept in {kept_repeat_file(own_ros_home, 'kept')} yet: learning it from the first hold" in (
        log_messages(first.proc)
    )
    from_index = len(first.reader.snapshot()[2])
    hold_key(first, held(T0, DELAY, INTERVAL, 1.2), 2000)
    assert first.reader.speeds_since(from_index) == [UP, STOPPED, UP], "the learning hold did not break once"
    wait_for(lambda: "learned the key repeat: 0.75 s, 32 a second" in log_messages(first.proc), 5, "the repeat")
    assert first.close() == 0
    text = kept_repeat_file(own_ros_home, "kept").read_text()
    assert text.startswith("vozevudu key repeat 1\ndelay_ns 750000000\ninterval_ns 31250000\njitter_ns ")
    assert os.listdir(kept_repeat_file(own_ros_home, "kept").parent) == ["kept_tavik_teleop"]

    again = teleop_factory("kept", "_learn_repeat:=true")
    wait_for(
        lambda: "starting from the key repeat learned before: 0.75 s, 32 a second" in log_messages(again.proc),
        5,
        "the line of what it starts from",
    )
    start = T0 + 5.0
    again.clock.set(start)
    again.reader.wait_more(2000)
    from_index = len(again.reader.snapshot()[2])
    hold_key(again, held(start, DELAY, INTERVAL, 1.0), 2000)
    assert again.reader.speeds_since(from_index) == [UP], "the first hold of the next run broke"
    # A faster rate, learned with its first hold (which breaks nowhere: the delay is the same), kept.
    start += 3.0
    hold_key(again, held(start, DELAY, 0.02, 1.0), 2000)
    wait_for(lambda: "learned the key repeat: 0.75 s, 50 a second" in log_messages(again.proc), 5, "the new rate")
    again.clock.set(start + 2.0)
    again.reader.wait_latest(STOPPED)
    assert again.close() == 0
    assert "interval_ns 20000000\n" in kept_repeat_file(own_ros_home, "kept").read_text()

    other = teleop_factory("other", "_learn_repeat:=true")
    assert any(line.startswith("no key repeat kept in") for line in log_messages(other.proc))


@pytest.mark.parametrize(
    "content,why",
    [
        ("vozevudu key repeat 2\ndelay_ns 750000000\ninterval_ns 31250000\njitter_ns 0\n", "is of another version"),
        ("delay 0.75\n", "is not in the form this version writes"),
        (
            "vozevudu key repeat 1\ndelay_ns 1200000000\ninterval_ns 40000000\njitter_ns 0\n",
            "holds a repeat this node does not learn",
        ),
        (None, "cannot be read"),
    ],
    ids=["another version", "another form", "a delay the window cannot carry", "unreadable"],
)
def test_a_kept_repeat_of_another_version_form_or_range_is_ignored_with_one_line(
    teleop_factory, own_ros_home, content, why
):
    """A press then counts the fixed window, as before anything is learned."""
    path = kept_repeat_file(own_ros_home, "bad")
    path.parent.mkdir(parents=True)
    if content is None:
        path.mkdir()  # read as root too: a folder cannot be read as a file
    else:
        path.write_text(content)
    teleop = teleop_factory("bad", "_learn_repeat:=true")
    warnings = log_messages(teleop.proc, "WARN")
    assert len(warnings) == 1 and warnings[0].startswith(f"the key repeat kept in {path} {why}"), warnings
    assert warnings[0].endswith(": ignored, learning it afresh")
    assert not any(line.startswith("starting from") for line in log_messages(teleop.proc))
    teleop.set_clock_before_a_key(T0)
    teleop.press(b"A", T0)
    teleop.reader.wait_latest(UP)
    teleop.clock.set(T0 + 0.5)
    teleop.reader.wait_latest(STOPPED, timeout=3)


STEPS = [(0, 30.0), (100, 0.2)]


@pytest.mark.parametrize("rate,back", STEPS, ids=["back-to-back-30-s", "at-100-a-second-0.2-s"])
def test_a_clock_that_steps_back_behind_the_key_stops_it_at_once_until_a_new_key(teleop_factory, rate, back):
    """A replay that starts over or a simulator reset: the key's window would otherwise last as long
    as the step. Back 30 s, and back 0.2 s to just before the key's stamp; the clock then comes
    forward into the old window, which stays over."""
    teleop = teleop_factory("r1", f"_rate:={rate}")
    reader = teleop.reader
    teleop.press(b"A", T0)
    reader.wait_latest(UP)
    teleop.clock.set(T0 + 0.1)
    reader.wait_more(2000 if not rate else 20)  # the node has taken that time in
    before = len(reader.snapshot()[2])
    teleop.clock.set(T0 + 0.1 - back)
    reader.wait_latest(STOPPED, timeout=3)
    assert reader.speeds_since(before) == [STOPPED]
    wait_for(lambda: teleop.stop_lines() == 1, 5, "one stop line")
    assert log_messages(teleop.proc, "WARN") == [
        f"the clock stepped back {back:.3f} s: the key stops counting; commanded zero speed until a new key comes"
    ]

    teleop.clock.set(T0 + 0.2)  # inside the old key's window again
    reader.wait_more(2000 if not rate else 30)
    assert reader.speeds_since(before) == [STOPPED], "the old key drove again"
    teleop.press(b"C", T0 + 0.2)  # a key at the new time drives as usual
    reader.wait_latest(RIGHT)
    teleop.clock.set(T0 + 0.7)
    reader.wait_latest(STOPPED)
    wait_for(lambda: teleop.stop_lines() == 2, 5, "the second stop line")
    assert len(log_messages(teleop.proc, "WARN")) == 1


@pytest.mark.parametrize("rate", [0, 100], ids=["back-to-back", "at-100-a-second"])
def test_before_the_first_clock_and_key_nothing_is_commanded(teleop_without_test_clock, master, rate):
    """Simulated time stands at zero until /clock comes, where no key has yet had its half second:
    the node commands nothing, and zero speed once the clock has come."""
    from vozevudu_testing.graph import SimClock

    teleop = teleop_without_test_clock("r1", f"_rate:={rate}")
    reader = teleop.reader
    time.sleep(0.5)  # what would have gone out: tens of thousands of commands back to back
    assert reader.snapshot()[0] == 0, "commands before the clock started"
    clock = SimClock(master, start=T0)
    try:
        reader.wait_latest(STOPPED)
        reader.wait_more(2000 if not rate else 20)
        assert reader.speeds_since(0) == [STOPPED]
        assert teleop.stop_lines() == 0
        assert log_messages(teleop.proc, "WARN") == [], "a key that never came was dropped"
    finally:
        clock.stop()


@pytest.mark.timed
@pytest.mark.parametrize("args", [(), ("_rate:=100",)], ids=["back-to-back", "at-100"])
def test_under_the_wall_clock_a_learned_hold_drives_without_a_break_and_stops_soon_after_its_release(
    teleop_without_test_clock, args
):
    """Up held twice as a desktop repeats it (0.6 s, then 30 ms), stamped by the wall clock: the
    second hold drives from its press to its release without a zero, and its zero comes a few
    intervals after the last repeat. The fixed window would stop 0.5 s into the hold, and 0.5 s after
    the release."""
    teleop = teleop_without_test_clock("wallrepeat", "_learn_repeat:=true", *args, sim_time=False)
    reader = teleop.reader
    for hold in range(2):
        reader.wait_latest(STOPPED)
        from_index = len(reader.snapshot()[2])
        start = time.monotonic()
        for t in held(0.0, 0.6, 0.03, 1.2):
            time.sleep(max(0.0, start + t - time.monotonic()))
            teleop.keys.send_now(b"A")
        released = time.monotonic()
        reader.wait_latest(STOPPED)
        stopped = reader.snapshot()[2][-1][0]
    assert reader.speeds_since(from_index) == [UP, STOPPED], "the learned hold broke"
    assert stopped - released < 0.25, f"stopped {stopped - released:.3f} s after the release"


def stop_line_times(proc):
    """The simulated time each stop line bears, as rosconsole prints it under simulated time
    ("[ INFO] [WALL, SIM]: ...")."""
    out = re.sub(r"\x1b\[[0-9;]*m", "", proc.stdout())
    return [
        float(line.split("]: ", 1)[0].rsplit(",", 1)[1])
        for line in out.splitlines()
        if line.startswith("[ INFO]") and line.endswith("no key press; stopping movement")
    ]


@pytest.mark.parametrize("rate", [0, 100], ids=["back-to-back", "at-100-a-second"])
def test_the_stop_line_bears_a_time_at_or_after_the_end_of_the_window(teleop_factory, rate):
    """The stop is decided on the /clock that ends the window, which roscpp's own clock, which stamps
    the log lines, takes in on a thread of its own: the line must not bear the time before it. Each
    window ends with one /clock message, 0.5 s after the key."""
    teleop = teleop_factory("r1", f"_rate:={rate}")
    presses = 8
    for i in range(presses):
        t = T0 + 2 * i
        teleop.clock.set(t)
        teleop.reader.wait_more(2000 if not rate else 20)  # the node has taken the time in
        teleop.press(b"A", t)
        teleop.reader.wait_latest(UP)
        teleop.clock.set(t + 0.5)
        teleop.reader.wait_latest(STOPPED)
    wait_for(lambda: len(stop_line_times(teleop.proc)) == presses, 5, "a stop line for each press")
    assert stop_line_times(teleop.proc) == [pytest.approx(T0 + 2 * i + 0.5, abs=1e-6) for i in range(presses)]
