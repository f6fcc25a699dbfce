"""What the live status line says, from what it has heard: pure (no sockets, no threads, no clock;
the time comes in as now, in time.monotonic() seconds). status_line.py feeds it from the graph and
draws what it gives.
"""
import re

import teleop_table

CLOCK_ALERT_HOLD = 6.0  # tavik_teleop repeats a clock warning at most every 5 s while it holds
WARN = 4  # rosgraph_msgs/Log level
STOPPED = (0, 0, 0, 0)

# The cursor keys by the final byte of their sequence: the name and the arrow the line shows.
CURSOR_KEYS = {
    ord("A"): ("Up", "\u2191"),
    ord("B"): ("Down", "\u2193"),
    ord("C"): ("Right", "\u2192"),
    ord("D"): ("Left", "\u2190"),
}
STYLES = {"warn": "\033[33m", "alert": "\033[1;31m"}
# The nodes of ROS tools that listen to a topic and drive nothing, by the anonymous names they take:
# rostopic echo, hz and bw (rostopic_PID_MS), rosbag record (record_NUMBER) and rqt's plugins
# (rqt_gui_py_node_PID, rqt_gui_cpp_node_PID).
TOOL_LISTENER = re.compile(r"^/(rostopic_\d+_\d+|record_\d+|rqt_gui_(py|cpp)_node_\d+)$")


def arrows(table):
    """{the motion of each cursor key's row: that key's arrow}."""
    return {table.motion(speeds): CURSOR_KEYS[key][1] for key, speeds in table.rows.items() if key in CURSOR_KEYS}


def key_help(table, with_arrows):
    keys = "  ".join(
        f"{CURSOR_KEYS[key][1 if with_arrows else 0]} {table.motion(speeds)}"
        for key, speeds in table.rows.items()
        if key in CURSOR_KEYS
    )
    return f"Keys: {keys}; hold to drive. Ctrl-C stops.\n"


def clock_alert(message):
    """The alert for one of tavik_teleop's clock warnings, or None for another line."""
    if "/clock" in message:
        return "no /clock: zero speed"
    if "stamped" in message and "ahead" in message:
        return "keyboard clock ahead"
    if "the link held it back" in message:
        return "keys came late over the link"
    if "too old to count" in message:
        return "keys too old: clocks disagree"
    return None


LEARNED_REPEAT = "learned the key repeat: "
STARTED_REPEAT = "starting from the key repeat learned before: "


def learned_numbers(message):
    """(delay s, interval s) of tavik_teleop's line on the key repeat it learned or started from,
    else None."""
    found = re.fullmatch(r"(?:%s|%s)([0-9.]+) s, ([0-9.]+) a second" % (LEARNED_REPEAT, STARTED_REPEAT), message)
    if not found or float(found.group(2)) <= 0:
        return None
    return float(found.group(1)), 1.0 / float(found.group(2))


def learned_repeat(message):
    """The part for tavik_teleop's line on the key repeat it learned ("learned the key repeat: 0.66 s,
    25 a second") or started from ("starting from the key repeat learned before: ..."), as "repeat
    0.66 s, 25/s"; None for another line."""
    prefix = next((p for p in (LEARNED_REPEAT, STARTED_REPEAT) if message.startswith(p)), None)
    if prefix is None or not message.endswith(" a second"):
        return None
    return "repeat " + message[len(prefix) : -len(" a second")] + "/s"


SEQUENCE_OPENERS = (0x1B, ord("["))  # ESC and '[' open a cursor key's sequence


class KeyDrive:
    """What tavik_teleop commands for the keys it receives, by its rule: a key counts from its
    arrival for the window tavik_teleop gives it; a cursor key's final byte drives its row (rows: the
    table's, as wire speeds), another byte leaves the speeds as they were; once none counts, zero.

    The window: window seconds (tavik_teleop's ~max_wait) for every key, until repeat holds the key
    repeat tavik_teleop has learned, (delay s, interval s); from then on its learned window (rule:
    teleop_table.RepeatRule): a byte due as the repeat of the one before counts until its next repeat
    could come, a press until its first repeat could (at least window, at most twice that), each byte
    placed in its hold as tavik_teleop places it. Only the jitter and the link's lateness that
    tavik_teleop adds are not known here: the line may show the stop those few ms early.
    (A key-up of the keyboard node's, once tavik_teleop takes it, ends the window at once: key_window
    is where it goes.)"""

    def __init__(self, rows, window, rule=None):
        self.rows = rows
        self.key = None
        self.since = None
        self.speeds = STOPPED
        self.window = window
        self.rule = rule
        self.repeat = None
        self.counts = window  # how long the newest key counts
        # The hold: its key, when its first, second and latest bytes came, its later bytes.
        self.hold_key = None
        self.press_at = self.first_at = self.last_at = None
        self.later = 0

    def press(self, key, now):
        # A byte that is no cursor key holds what was commanded just before it.
        self.speeds = self.speeds_at(now)
        self.counts = self.key_window(key, now)
        self.key, self.since = key, now

    def key_window(self, key, now):
        """How long a byte that arrived at now counts."""
        if key in SEQUENCE_OPENERS or self.rule is None:
            return self.window
        position, gap = 0, 0.0
        if self.hold_key == key and now > self.last_at:
            gap = now - self.last_at
            has_first = self.first_at > self.press_at
            if has_first and gap <= self.rule.longest_interval:
                position = 2
                self.later += 1
            elif gap <= self.rule.longest_delay and self.later == 0:
                position = 1
                if has_first:
                    self.press_at = self.last_at
                self.first_at = now
        if position == 0:
            self.hold_key, self.press_at, self.first_at, self.later = key, now, now, 0
        self.last_at = now
        if self.repeat is None:
            return self.window
        delay, interval = self.repeat
        first_tolerance = min(self.rule.tolerance, delay / 4)
        later_tolerance = min(self.rule.tolerance, interval)
        if (position == 1 and abs(gap - delay) <= first_tolerance) or (
            position == 2 and abs(gap - interval) <= later_tolerance
        ):
            return min(interval + later_tolerance + self.rule.slack, self.window)
        return min(max(delay + first_tolerance + self.rule.slack, self.window), 2 * self.window)

    def speeds_at(self, now):
        if self.since is not None and now < self.since + self.counts:
            return self.rows.get(self.key, self.speeds)
        return STOPPED

    def next_change(self, now):
        """When the speeds change by themselves next (a key's window ending), or None."""
        if self.since is not None and now < self.since + self.counts:
            return self.since + self.counts
        return None


def status_parts(name, what, speeds, drivers, guard, alerts, repeat=None):
    """The status line as (text, kind) parts in their order; kind is None, "motion", "warn" or
    "alert". what is the motion the speeds stand for; drivers and guard are None while they are not
    known."""
    parts = [(name, None), (what, "motion"), (" ".join(str(s) for s in speeds), None)]
    if drivers is None:
        parts.append(("drivers ?", None))
    elif drivers:
        parts.append((("driver " if len(drivers) == 1 else "drivers ") + ", ".join(drivers), None))
    else:
        parts.append(("no motor driver", "warn"))
    if guard is None:
        parts.append(("guard ?", None))
    else:
        parts.append(("guard" if guard else "no guard", None if guard else "warn"))
    parts += [(alert, "alert") for alert in alerts]
    if repeat:
        parts.append((repeat, None))
    return parts


def render(parts, width, colours, arrows):
    """The line for parts, cut to width - 1 columns (the last column would wrap on some terminals),
    with colour codes when colours is true and before each motion its arrow ({motion: arrow}, empty
    for none); (the line, its columns)."""
    limit = max(width - 1, 1)
    out, used = [], 0
    for index, (text, kind) in enumerate(parts):
        if kind == "motion" and text in arrows:
            text = f"{arrows[text]} {text}"
        piece = (" | " if index else "") + text
        room = limit - used
        if room <= (3 if index else 0):
            break  # not a separator without its part
        piece = piece[:room]
        used += len(piece)
        style = STYLES.get(kind) if colours else None
        if style and index:
            out.append(piece[:3] + style + piece[3:] + "\033[0m")
        elif style:
            out.append(style + piece + "\033[0m")
        else:
            out.append(piece)
    return "".join(out), used


class Status:
    """What the status line knows of robot name's graph, as it has heard it. mode: "commands" (the
    speeds come from the commands) or "keys" (from the keys, by tavik_teleop's rule)."""

    def __init__(self, name, mode, table):
        self.name = name
        self.mode = mode
        self.table = table
        self.teleop = f"/{name}{teleop_table.TELEOP}"
        self.guard_node = f"/{name}{teleop_table.GUARD}"
        self.commands_topic = f"/{name}{teleop_table.COMMANDS}"
        self.master_answers = True
        self.looked = False  # the first look at the graph has been taken
        self.faults = {}  # what failed in a thread of the node ({what: error}): the status is unknown
        self.teleop_seen = False
        self.teleop_answers = False
        self.drivers = None
        self.guard = False
        self.guard_zero = False
        self.clock_alert = None
        self.clock_alert_until = 0.0
        self.repeat = None  # the key repeat tavik_teleop learned, as the line shows it
        self.repeat_started = False  # a tavik_teleop said since the last look what it starts from
        self.teleop_uri = None  # the address of the tavik_teleop the last look found, if it found one
        self.speeds = STOPPED
        self.keys = KeyDrive(table.rows, table.max_wait, teleop_table.load_repeat_rule())
        self.window_of = None  # the address of the tavik_teleop whose ~max_wait keys.window is

    def own(self):
        """This package's own subscribers of the commands: not motor drivers."""
        names = (teleop_table.GUARD, teleop_table.MONITOR, teleop_table.RUN_READER, teleop_table.STATUS_LINE)
        return {f"/{self.name}{what}" for what in names}

    def drives(self, peer):
        """Whether a subscriber of the commands counts as a motor driver: not one of this package's
        own, nor a ROS tool that only listens (TOOL_LISTENER: the anonymous names rostopic, rosbag
        record and rqt give their nodes)."""
        return peer not in self.own() and not TOOL_LISTENER.match(peer)

    def fault(self, what, error):
        """Notes that a thread's work failed (error), or went well again (None); True when that
        changes the status."""
        if error is None:
            return self.faults.pop(what, None) is not None
        self.faults[what] = error
        return True

    def master_gone(self):
        self.master_answers = False

    def looked_at(self, links, window=None, uri=None):
        """One look at the graph while the master answers: links, tavik_teleop's connections
        (ros_wire.bus_info), or None when it does not answer (or the master knows none); window,
        the window of the keys of tavik_teleop at uri, when asked."""
        drivers, guard = None, self.guard
        if links is not None:
            subscribers = {peer for peer, direction, topic, _ in links if direction == "o" and topic == self.commands_topic}
            guard = self.guard_node in subscribers
            drivers = sorted(peer.lstrip("/") for peer in subscribers if self.drives(peer))
        if window is not None:
            # Another tavik_teleop: its window, and no repeat learned yet unless it said what it starts from.
            self.keys.window, self.window_of = window, uri
            if not self.repeat_started:
                self.keys.repeat = None
        # The repeat is of the tavik_teleop that said it: it goes when that one goes, and when another
        # takes its place, unless the new one said since the last look what it starts from.
        found = links is not None
        if self.teleop_uri is not None and (not found or (uri != self.teleop_uri and not self.repeat_started)):
            self.repeat = self.keys.repeat = None
        self.teleop_uri, self.repeat_started = (uri if found else None), False
        self.looked = True
        self.master_answers = True
        self.teleop_answers = links is not None
        self.teleop_seen = self.teleop_seen or self.teleop_answers
        self.drivers = drivers
        self.guard = guard

    def command(self, speeds):
        self.speeds = speeds
        if speeds != STOPPED:
            self.guard_zero = False

    def key(self, key, now):
        self.keys.press(key, now)
        if self.keys.speeds_at(now) != STOPPED:
            self.guard_zero = False

    def log(self, level, node, message, now):
        if node == self.teleop:
            repeat = learned_repeat(message)
            if repeat:
                self.repeat, self.repeat_started = repeat, message.startswith(STARTED_REPEAT)
                self.keys.repeat = learned_numbers(message)
                return
        if level < WARN:
            return
        alert = clock_alert(message) if node == self.teleop else None
        if alert:
            self.clock_alert, self.clock_alert_until = alert, now + CLOCK_ALERT_HOLD
        elif node == self.guard_node and "commanded zero speed" in message:
            self.guard_zero = True

    def snapshot(self, now):
        """(the parts of the line, when it changes by itself next or None)."""
        due = None
        if self.mode == "commands":
            speeds = self.speeds
        else:
            speeds = self.keys.speeds_at(now)
            due = self.keys.next_change(now)
        alerts = []
        if not self.master_answers:
            alerts.append("master not answering")
        if not self.teleop_answers and self.looked:
            alerts.append("tavik_teleop gone" if self.teleop_seen else "no tavik_teleop")
        if self.guard_zero:
            alerts.append("guard commanded zero")
        if self.clock_alert and now < self.clock_alert_until:
            alerts.append(self.clock_alert)
            due = min(due, self.clock_alert_until) if due else self.clock_alert_until
        drivers = self.drivers if self.teleop_answers else None
        guard = self.guard if self.looked else None
        if self.faults:
            # What a failed thread last filled in is stale.
            alerts.insert(0, "status unknown")
            drivers = guard = None
        parts = status_parts(self.name, self.table.motion(speeds), speeds, drivers, guard, alerts, self.repeat)
        return parts, due
