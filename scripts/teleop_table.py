"""What the scripts know of tavik_teleop and its neighbours on the graph: the key table and the key
window as the nodes are built with them (read from include/vozevudu/decisions/key_table.h, the one
place both take them from), and the names the programs and teleop.launch give their nodes and
topics.
"""
import pathlib
import re

DECISIONS = pathlib.Path(__file__).resolve().parent.parent / "include" / "vozevudu" / "decisions"
KEY_TABLE = DECISIONS / "key_table.h"
DRIVE = DECISIONS / "drive.h"  # the learned key repeat's constants

# The nodes' names are the robot name followed by these (as each program names itself, and
# teleop.launch names it; the reader of the commands is make run's, the status line make run's and
# make keys'), the topics the robot name followed by these.
TELEOP = "_tavik_teleop"
GUARD = "_motor_guard"
MONITOR = "_motor_monitor"
RUN_READER = "_run_command_reader"
STATUS_LINE = "_status_line"
COMMANDS = "/set_motors"
KEYS = "/teleop_input"


class KeyTable:
    """The key table as it arrives on the wire, and the window of a key.

    rows: {final byte of a cursor key: its four wire speeds (fl, fr, bl, br)}; motions: {wire
    speeds: the word for them}, zero speed included; other: the word for any other speeds;
    max_wait: seconds a key counts unless tavik_teleop is given another window, which it takes
    from shortest to longest seconds."""

    def __init__(self, rows, motions, other, max_wait, shortest, longest):
        self.rows = rows
        self.motions = motions
        self.other = other
        self.max_wait = max_wait
        self.shortest = shortest
        self.longest = longest

    def motion(self, speeds):
        return self.motions.get(tuple(speeds), self.other)

    def window(self, value):
        """The window tavik_teleop gives each key for its ~max_wait parameter (None: not set);
        None for a value it refuses (it does not start with it)."""
        if value is None:
            return self.max_wait
        if isinstance(value, bool) or not isinstance(value, (int, float)):
            return None
        return float(value) if self.shortest <= value <= self.longest else None


def wire_speed(speed):
    """A speed as the command carries it: narrowed to int8 (+-200 wrap to -+56, as the robot's
    firmware expects them)."""
    return (speed + 128) % 256 - 128


def parse(text):
    """The KeyTable of key_table.h's text; ValueError when a value is not found in its form."""

    def one(pattern):
        found = re.search(pattern, text)
        if not found:
            raise ValueError(f"{KEY_TABLE.name}: no {pattern!r}")
        return found.group(1)

    def number(name):
        return float(one(rf"\bconst double {name} = ([0-9.e+-]+);"))

    drive = int(one(r"\bconst int kDriveSpeed = ([0-9]+);"))
    values = {"kDriveSpeed": drive, "-kDriveSpeed": -drive, "0": 0}
    rows, motions = {}, {}
    for key, motion, speeds in re.findall(r"\{'(.)', \"([^\"]+)\", \{([^}]*)\}\}", text):
        named = [speed.strip() for speed in speeds.split(",")]
        if len(named) != 4 or any(speed not in values for speed in named):
            raise ValueError(f"{KEY_TABLE.name}: the row of {key!r} is not four of {', '.join(values)}")
        wire = tuple(wire_speed(values[speed]) for speed in named)
        rows[ord(key)] = wire
        motions[wire] = motion
    if not rows:
        raise ValueError(f"{KEY_TABLE.name}: no rows")
    motions[(0, 0, 0, 0)] = one(r'\bconst char kStoppedMotion\[\] = "([^"]+)";')
    other = one(r'\bconst char kOtherMotion\[\] = "([^"]+)";')
    return KeyTable(
        rows, motions, other, number("kMaxWaitSeconds"), number("kShortestMaxWait"), number("kLongestMaxWait")
    )


def load(path=KEY_TABLE):
    return parse(pathlib.Path(path).read_text())


class RepeatRule:
    """The constants of the window tavik_teleop gives a key once it has learned the key repeat, in
    seconds, as drive.h has them: tolerance (around a due repeat, before the jitter seen), slack
    (beyond the latest moment the next repeat can come), longest_interval and longest_delay (the
    longest gaps a hold's later bytes and its second byte may have)."""

    def __init__(self, tolerance, slack, longest_interval, longest_delay):
        self.tolerance = tolerance
        self.slack = slack
        self.longest_interval = longest_interval
        self.longest_delay = longest_delay


def parse_repeat_rule(text):
    """The RepeatRule of drive.h's text; ValueError when a constant is not found in its form."""

    def seconds(name):
        found = re.search(rf"\bconst ros::Duration {name}\(([0-9.]+)\);", text)
        if not found:
            raise ValueError(f"{DRIVE.name}: no {name}")
        return float(found.group(1))

    return RepeatRule(
        seconds("kRepeatTolerance"), seconds("kRepeatSlack"), seconds("kLongestRepeatInterval"),
        seconds("kLongestRepeatDelay"),
    )


def load_repeat_rule(path=DRIVE):
    return parse_repeat_rule(pathlib.Path(path).read_text())
