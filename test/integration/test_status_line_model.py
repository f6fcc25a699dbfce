"""The status line's parts without a graph: the key table as read from the nodes' own header
(teleop_table), what the line says for what it has heard (status_model), and the bytes its painter
writes (live_line). No master, no thread, no clock: the time is passed in."""
import os
import struct

import pytest
import ros_wire
import status_model
import teleop_table
from live_line import LiveLine
from vozevudu_testing.keys import DOWN, LEFT, RIGHT, STOPPED, UP
from vozevudu_testing.messages import command_bytes, teleop_payload

TABLE = teleop_table.load()
NAME = "r1"


def test_the_key_table_is_the_nodes_own_as_the_wire_carries_it():
    # The tests' rows are written down apart from the header: the status line must agree with them.
    assert TABLE.rows == {ord("A"): UP, ord("B"): DOWN, ord("C"): RIGHT, ord("D"): LEFT}
    words = {UP: "forward", DOWN: "back", RIGHT: "turn right", LEFT: "turn left", STOPPED: "stopped"}
    words[(1, 2, 3, 4)] = "other"
    assert {speeds: TABLE.motion(speeds) for speeds in words} == words
    assert (TABLE.max_wait, TABLE.shortest, TABLE.longest) == (0.5, 1e-9, 5.0)


@pytest.mark.parametrize(
    "change",
    [
        ("{-kDriveSpeed, -kDriveSpeed, -kDriveSpeed, -kDriveSpeed}}", "{-kDriveSpeed, -kDriveSpeed, -kDriveSpeed}}"),
        ("{-kDriveSpeed, -kDriveSpeed, -kDriveSpeed, -kDriveSpeed}}", "{-kDriveSpeed, -kDriveSpeed, -200, 0}}"),
        ("const double kMaxWaitSeconds = 0.5;", "constexpr double kMaxWaitSeconds = 0.5;"),
        ('const char kStoppedMotion[] = "stopped";', ""),
    ],
    ids=["three speeds", "a literal speed", "another form", "no stopped motion"],
)
def test_a_header_in_another_form_is_refused_not_misread(change):
    text = teleop_table.KEY_TABLE.read_text()
    assert change[0] in text
    with pytest.raises(ValueError):
        teleop_table.parse(text.replace(change[0], change[1], 1))


@pytest.mark.parametrize(
    "value, window",
    [(None, 0.5), (0.7, 0.7), (2, 2.0), (5, 5.0), (1e-9, 1e-9)]
    + [(5.001, None), (0, None), (-1, None), (True, None), ("0.7", None)],
)
def test_the_window_is_what_tavik_teleop_takes_of_its_max_wait(value, window):
    assert TABLE.window(value) == window


@pytest.mark.parametrize(
    "presses, at, speeds, change",
    [
        ([("A", 0.0)], 0.49, UP, 0.5),
        ([("A", 0.0)], 0.5, STOPPED, None),
        ([("A", 0.0), ("B", 0.3)], 0.7, DOWN, 0.8),
        # A byte that is no cursor key (ESC, '[') holds the row commanded before it, for its window.
        ([("A", 0.0), ("\x1b", 0.3)], 0.7, UP, 0.8),
        ([("A", 0.0), ("x", 0.6)], 0.7, STOPPED, 1.1),
        ([("x", 0.0)], 0.1, STOPPED, 0.5),
    ],
    ids=["within", "at the end", "another key", "held by another byte", "not held after the end", "no row"],
)
def test_keys_drive_by_tavik_teleops_rule(presses, at, speeds, change):
    drive = status_model.KeyDrive(TABLE.rows, 0.5)
    for key, now in presses:
        drive.press(ord(key), now)
    assert (drive.speeds_at(at), drive.next_change(at)) == (speeds, change)


def held_up(status, until, at=0.0):
    """Up held from 0: its press, its first repeat 0.66 s after, then one every 0.04 s until until
    (from at on)."""
    while at <= until + 1e-9:
        for byte in b"\x1b[A":
            status.key(byte, at)
        at = 0.66 if at == 0.0 else round(at + 0.04, 2)


@pytest.mark.parametrize("learned", [False, True], ids=["fixed window", "learned repeat"])
def test_a_hold_shows_what_the_robot_does_once_its_repeat_is_learned(learned):
    """A desktop's repeat of 0.66 s and 25 a second: with the fixed 0.5 s window the robot stops
    between the press and the first repeat, and drives 0.5 s past the last one; once tavik_teleop
    has learned that repeat it drives through and stops within a tenth of a second of the release,
    and the line shows that (the line's motion from the keys, as make keys draws it)."""
    status = status_model.Status(NAME, "keys", TABLE)
    if learned:
        status.log(2, "/r1_tavik_teleop", "learned the key repeat: 0.66 s, 25 a second", 0.0)
    held_up(status, 0.1)  # the press alone
    gap = status.snapshot(0.6)[0][1][0]
    held_up(status, 1.5, at=0.66)
    after = [status.snapshot(1.5 + wait)[0][1][0] for wait in (0.05, 0.15, 0.45)]
    if learned:
        assert (gap, after) == ("forward", ["forward", "stopped", "stopped"])
    else:
        assert (gap, after) == ("stopped", ["forward", "forward", "forward"])


def test_another_tavik_teleop_has_learned_no_repeat_yet():
    status = status_model.Status(NAME, "keys", TABLE)
    status.log(2, "/r1_tavik_teleop", "learned the key repeat: 0.66 s, 25 a second", 0.0)
    status.looked_at(links(), 0.5, "http://robot:40001/")
    held_up(status, 0.1)
    assert status.snapshot(0.6)[0][1][0] == "stopped"


def links(*subscribers, topic="/r1/set_motors"):
    """tavik_teleop's connections as bus_info gives them: these subscribers of topic."""
    return [(peer, "o", topic, "") for peer in subscribers]


def line_of(status, now=100.0):
    parts, due = status.snapshot(now)
    return " | ".join(text for text, _ in parts), due


REST = "r1 | stopped | 0 0 0 0 | "  # the line's start while nothing drives
SEEN = ("looked_at", links("/drv"))  # tavik_teleop with one driver
SEEN_GUARDED = ("looked_at", links("/drv", "/r1_motor_guard"))
GUARD_ZERO = ("log", 4, "/r1_motor_guard", "the teleop is gone; commanded zero speed")
LEARNED = ("log", 2, "/r1_tavik_teleop", "learned the key repeat: 0.66 s, 25 a second")
STARTED = ("log", 2, "/r1_tavik_teleop", "starting from the key repeat learned before: 0.60 s, 40 a second")
AT_A = ("looked_at", links("/drv"), None, "http://a:1/")  # tavik_teleop at its address
AT_B = ("looked_at", links("/drv"), None, "http://b:1/")  # another in its place
GONE = ("looked_at", None)
OWN = ("/r1_motor_guard", "/r1_motor_monitor", "/r1_run_command_reader", "/r1_status_line")
# The anonymous names of rostopic (echo, hz, bw), rosbag record and rqt's plugins.
TOOLS = ("/rostopic_18231_1799074211463", "/record_1799074211463271105", "/rqt_gui_py_node_4242",
         "/rqt_gui_cpp_node_4242")


@pytest.mark.parametrize(
    "heard, line",
    [
        ([], REST + "drivers ? | guard ?"),
        ([("looked_at", None)], REST + "drivers ? | no guard | no tavik_teleop"),
        ([("looked_at", links())], REST + "no motor driver | no guard"),
        ([("looked_at", links(*OWN))], REST + "no motor driver | guard"),
        ([("looked_at", links(*TOOLS))], REST + "no motor driver | no guard"),
        ([("looked_at", links("/rostopic_driver", "/recorder", "/record", "/rostopic_1_x"))],
         REST + "drivers record, recorder, rostopic_1_x, rostopic_driver | no guard"),
        ([("looked_at", links("/drv", "/r1_motor_guard", "/b", "/r2_x"))], REST + "drivers b, drv, r2_x | guard"),
        ([("looked_at", links("/drv") + links("/spy", topic="/r2/set_motors"))], REST + "driver drv | no guard"),
        ([SEEN, ("looked_at", None)], REST + "drivers ? | no guard | tavik_teleop gone"),
        ([SEEN, ("master_gone",)], REST + "driver drv | no guard | master not answering"),
        ([SEEN, ("command", UP)], "r1 | forward | 56 56 56 56 | driver drv | no guard"),
        ([("command", (1, 2, 3, 4))], "r1 | other | 1 2 3 4 | drivers ? | guard ?"),
        ([GUARD_ZERO], REST + "drivers ? | guard ? | guard commanded zero"),
        ([GUARD_ZERO, ("command", UP)], "r1 | forward | 56 56 56 56 | drivers ? | guard ?"),
        ([GUARD_ZERO[:2] + ("/r2_motor_guard",) + GUARD_ZERO[3:]], REST + "drivers ? | guard ?"),
        ([LEARNED], REST + "drivers ? | guard ? | repeat 0.66 s, 25/s"),
        ([AT_A, LEARNED, AT_A], REST + "driver drv | no guard | repeat 0.66 s, 25/s"),
        ([AT_A, LEARNED, GONE], REST + "drivers ? | no guard | tavik_teleop gone"),
        ([AT_A, LEARNED, AT_B], REST + "driver drv | no guard"),
        ([AT_A, LEARNED, STARTED, AT_B], REST + "driver drv | no guard | repeat 0.60 s, 40/s"),
        ([AT_A, LEARNED, AT_B, STARTED], REST + "driver drv | no guard | repeat 0.60 s, 40/s"),
        ([AT_A, STARTED, AT_A, AT_B], REST + "driver drv | no guard"),
        ([AT_A, STARTED, GONE], REST + "drivers ? | no guard | tavik_teleop gone"),
        ([AT_A, GONE, LEARNED, AT_B], REST + "driver drv | no guard | repeat 0.66 s, 25/s"),
        ([("log", 2, "/r1_tavik_teleop", "no /clock publisher")], REST + "drivers ? | guard ?"),
        ([SEEN_GUARDED, ("fault", "reading", OSError())], REST + "drivers ? | guard ? | status unknown"),
        ([SEEN_GUARDED, ("fault", "reading", OSError()), ("fault", "reading", None)], REST + "driver drv | guard"),
    ],
    ids=[
        "before the first look",
        "no tavik_teleop",
        "no driver",
        "the package's own subscribers drive nothing",
        "the ROS tools' listeners drive nothing",
        "names only like theirs are drivers",
        "drivers sorted",
        "another robot's subscriber",
        "tavik_teleop gone",
        "master away",
        "a command",
        "speeds of no row",
        "guard's zero",
        "a moving command clears the guard's zero",
        "another robot's guard",
        "learned repeat (info)",
        "the repeat stays with its tavik_teleop",
        "the repeat goes with its tavik_teleop",
        "another tavik_teleop in its place",
        "the new one said what it starts from",
        "the new one said it after the look",
        "a start line counts for the look after it alone",
        "a start line keeps no repeat of one gone",
        "learned by the one found after none",
        "a clock warning must be a warning",
        "a fault makes drivers and guard unknown",
        "the fault gone",
    ],
)
def test_the_line_says_what_was_heard(heard, line):
    status = status_model.Status(NAME, "commands", TABLE)
    for what, *args in heard:
        if what == "log":
            getattr(status, what)(*args, 100.0)
        else:
            getattr(status, what)(*args)
    assert line_of(status) == (line, None)


def test_a_clock_warning_shows_for_its_hold_and_keys_for_their_window():
    status = status_model.Status(NAME, "keys", TABLE)
    status.looked_at(links("/drv"), window=0.7, uri="http://robot:1/")
    status.log(4, "/r1_tavik_teleop", "no key counts without a /clock publisher", 10.0)
    status.key(ord("A"), 15.0)
    assert line_of(status, 15.5) == ("r1 | forward | 56 56 56 56 | driver drv | no guard | no /clock: zero speed", 15.7)
    assert line_of(status, 15.7) == ("r1 | stopped | 0 0 0 0 | driver drv | no guard | no /clock: zero speed", 16.0)
    assert line_of(status, 16.0) == ("r1 | stopped | 0 0 0 0 | driver drv | no guard", None)
    # The window is of the tavik_teleop it was asked of; the next look without an answer keeps it.
    status.looked_at(links("/drv"))
    assert (status.keys.window, status.window_of) == (0.7, "http://robot:1/")


ROW = [("r1", None), ("forward", "motion"), ("56 56 56 56", None), ("no motor driver", "warn"), ("guard", None)]
SHOWN = "r1 | forward | 56 56 56 56 | no motor driver | guard"


@pytest.mark.parametrize(
    "parts, width, colours, arrows, line, cols",
    [
        (ROW, 80, False, True, "r1 | \u2191 forward | 56 56 56 56 | no motor driver | guard", len(SHOWN) + 2),
        (ROW, 80, True, False, "r1 | forward | 56 56 56 56 | \033[33mno motor driver\033[0m | guard", len(SHOWN)),
        # Cut to width - 1; a separator is never left without its part.
        (ROW, 21, False, False, "r1 | forward | 56 56", 20),
        (ROW, 17, False, False, "r1 | forward | 5", 16),
        (ROW, 16, False, False, "r1 | forward", 12),
        (ROW, 1, False, False, "r", 1),
        (ROW[:1] + ROW[3:], 9, True, False, "r1 | \033[33mno \033[0m", 8),
        ([("stop", "alert")], 80, True, False, "\033[1;31mstop\033[0m", 4),
    ],
)
def test_render_cuts_to_the_width_and_colours_only_the_part(parts, width, colours, arrows, line, cols):
    assert status_model.render(parts, width, colours, status_model.arrows(TABLE) if arrows else {}) == (line, cols)


@pytest.mark.parametrize(
    "payload, field, value",
    [
        (command_bytes(RIGHT), ros_wire.command_speeds, RIGHT),
        (struct.pack("<IIII3s4B4b", 7, 1, 2, 3, b"map", 1, 1, 1, 1, *LEFT), ros_wire.command_speeds, LEFT),
        (teleop_payload(ord("C"), frame_id=b"kb"), ros_wire.key_byte, ord("C")),
        (
            struct.pack("<IIIIBI6sI3s", 0, 1, 2, 0, 4, 6, b"/r1_tg", 3, b"w\xffx"),
            ros_wire.log_entry,
            (4, "/r1_tg", "w\ufffdx"),
        ),
    ],
    ids=["command", "command with a frame id", "key with a frame id", "log entry"],
)
def test_the_fields_the_line_reads_off_the_wire(payload, field, value):
    assert field(payload) == value


@pytest.mark.parametrize(
    "field, payload",
    [
        (ros_wire.command_speeds, command_bytes(UP)[:-1]),
        (ros_wire.command_speeds, bytes(10)),
        (ros_wire.key_byte, teleop_payload(ord("A"))[:-1]),
        (ros_wire.log_entry, struct.pack("<IIII", 0, 1, 2, 0) + bytes([4]) + struct.pack("<I", 6) + b"/r1"),
    ],
)
def test_a_message_cut_short_raises_what_the_reader_drops(field, payload):
    with pytest.raises((struct.error, IndexError)):
        field(payload)


@pytest.fixture
def painted():
    """(a LiveLine on a pipe, a function that reads what it wrote)."""
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)

    def written():
        try:
            return os.read(read_end, 65536)
        except BlockingIOError:
            return b""

    yield (lambda escapes: LiveLine(write_end, escapes, "ascii")), written
    os.close(read_end)
    os.close(write_end)


def test_the_painter_draws_erases_and_passes_through_in_place(painted):
    make, written = painted
    line = make(True)
    assert line.width == 80, "a pipe has no size: 80 columns"
    line.draw("r1 | forward \u2191", 14)
    line.pass_through(b"a line\nhalf")
    assert written() == b"\rr1 | forward ?\033[K" + b"\r\033[K" + b"a line\nhalf"
    assert line.open and line.at == 0.0
    line.pass_through(b" done\n")
    line.erase()
    assert written() == b" done\n" and not line.open, "nothing drawn: nothing to erase"


def test_a_dumb_terminal_gets_spaces_never_past_the_width(painted):
    make, written = painted
    line = make(False)
    line.draw("r1 | forward | 56", 17)
    line.draw("r1 | stopped", 12)
    assert written() == b"\rr1 | forward | 56" + b"\rr1 | stopped     "
    line.width = 10  # made narrower: the blanks stop at its last column but one
    line.draw("r1", 2)
    line.erase()
    assert written() == b"\rr1" + b" " * 7 + b"\r  \r"
