"""The live status line of make run and make keys: the last line of the terminal, rewritten in place,
saying what the robot is commanded and who listens. Usage: status_line.py NAME commands|keys

Standard output is the terminal; standard input carries every other line printed meanwhile (the
keyboard node's, the script's), which it prints above the status line: the line is erased first and
redrawn after. It ends at the end of its input (or on SIGTERM), erasing its line.

What it shows comes from the graph, asked through ros_wire, without registering with the master, so
it is no subscriber anyone sees and it reads only the publishers it names:
- the motion: in commands mode (make run, tavik_teleop on this machine) tavik_teleop's own commands
  on NAME/set_motors over loopback; in keys mode (make keys, tavik_teleop on the robot) the keys of
  this machine's keyboard node, with tavik_teleop's rule (each key counts 0.5 s, a cursor key drives
  its row, another byte leaves the speeds as they are, then zero), since the command stream itself
  would cost the link more than the keys do;
- the motor drivers and the guard: tavik_teleop's connections on NAME/set_motors (getBusInfo), once
  a second;
- the alerts: the master not answering (lookupNode, once a second), tavik_teleop gone (that, and its
  log connection closing), and the WARN lines of tavik_teleop and the motor guard, read from their
  own /rosout publishers (a few bytes when they warn, nothing else).
"""
import codecs
import errno
import fcntl
import locale
import os
import select
import signal
import socket
import struct
import sys
import termios
import threading
import time

import ros_wire

REFRESH = 0.1  # at most ten redraws a second
GRAPH_PERIOD = 1.0  # how often the master and tavik_teleop are asked
KEY_WINDOW = 0.5  # how long a key counts
CLOCK_ALERT_HOLD = 6.0  # tavik_teleop repeats a clock warning at most every 5 s while it holds
CALL_TIMEOUT = 1.0  # a master or node that takes longer counts as not answering

# The rows of tavik_teleop's key table as the speeds arrive on the wire (+-200 wrapped to -+56).
MOTIONS = {
    (56, 56, 56, 56): "forward",
    (-56, -56, -56, -56): "back",
    (56, -56, 56, -56): "turn right",
    (-56, 56, -56, 56): "turn left",
    (0, 0, 0, 0): "stopped",
}
KEY_ROWS = {ord("A"): (56, 56, 56, 56), ord("B"): (-56, -56, -56, -56), ord("C"): (56, -56, 56, -56),
            ord("D"): (-56, 56, -56, 56)}
ARROWS = {"forward": "\u2191", "back": "\u2193", "turn right": "\u2192", "turn left": "\u2190"}
WARN = 4  # rosgraph_msgs/Log level


def motion(speeds):
    return MOTIONS.get(tuple(speeds), "other")


def command_speeds(payload):
    """The four wire speeds (fl, fr, bl, br) of a motors/set_motors message."""
    (frame_len,) = struct.unpack_from("<I", payload, 12)
    return struct.unpack_from("<4b", payload, 16 + frame_len + 4)


def key_byte(payload):
    """The key of a vozevudu/teleop_input message."""
    (frame_len,) = struct.unpack_from("<I", payload, 12)
    return payload[16 + frame_len]


def log_entry(payload):
    """(level, message) of a rosgraph_msgs/Log message."""
    (frame_len,) = struct.unpack_from("<I", payload, 12)
    offset = 16 + frame_len
    level = payload[offset]
    offset += 1
    (name_len,) = struct.unpack_from("<I", payload, offset)
    offset += 4 + name_len
    (msg_len,) = struct.unpack_from("<I", payload, offset)
    return level, payload[offset + 4 : offset + 4 + msg_len].decode(errors="replace")


def clock_alert(message):
    """The alert for one of tavik_teleop's clock warnings, or None for another line."""
    if "/clock" in message:
        return "no /clock: zero speed"
    if "stamped" in message and "ahead" in message:
        return "keyboard clock ahead"
    if "too old to count" in message:
        return "keys too old: clocks disagree"
    return None


class KeyDrive:
    """What tavik_teleop commands for the keys it receives, by its rule: a key counts KEY_WINDOW
    seconds from its arrival; a cursor key's final byte drives its row, another byte leaves the
    speeds as they were; once none counts, zero."""

    def __init__(self):
        self.key = None
        self.since = None
        self.speeds = (0, 0, 0, 0)

    def press(self, key, now):
        self.key, self.since = key, now
        self.speeds = self.speeds_at(now)

    def speeds_at(self, now):
        if self.since is not None and now < self.since + KEY_WINDOW:
            return KEY_ROWS.get(self.key, self.speeds)
        return (0, 0, 0, 0)

    def next_change(self, now):
        """When the speeds change by themselves next (a key's window ending), or None."""
        if self.since is not None and now < self.since + KEY_WINDOW:
            return self.since + KEY_WINDOW
        return None


def status_parts(name, speeds, drivers, guard, alerts):
    """The status line as (text, kind) parts in their order; kind is None, "warn" or "alert"."""
    what = motion(speeds)
    parts = [(name, None), (what, "motion"), (" ".join(str(s) for s in speeds), None)]
    if drivers is None:
        parts.append(("drivers ?", None))
    elif drivers:
        parts.append((("driver " if len(drivers) == 1 else "drivers ") + ", ".join(drivers), None))
    else:
        parts.append(("no motor driver", "warn"))
    parts.append(("guard" if guard else "no guard", None if guard else "warn"))
    parts += [(alert, "alert") for alert in alerts]
    return parts


STYLES = {"warn": "\033[33m", "alert": "\033[1;31m"}


def render(parts, width, escapes, arrows):
    """The line for parts, cut to width - 1 columns (the last column would wrap on some terminals),
    with colour codes when escapes is true."""
    limit = max(width - 1, 1)
    out, used = [], 0
    for index, (text, kind) in enumerate(parts):
        if kind == "motion" and arrows and text in ARROWS:
            text = f"{ARROWS[text]} {text}"
        piece = (" | " if index else "") + text
        room = limit - used
        if room <= (3 if index else 0):
            break  # not a separator without its part
        piece = piece[:room]
        used += len(piece)
        style = STYLES.get(kind) if escapes else None
        if style and index:
            out.append(piece[:3] + style + piece[3:] + "\033[0m")
        elif style:
            out.append(style + piece + "\033[0m")
        else:
            out.append(piece)
    return "".join(out), used


class Graph:
    """What the status knows of the graph; threads fill it, the drawing loop reads it."""

    def __init__(self, name, mode):
        self.name = name
        self.mode = mode
        self.caller_id = f"/{name}_status_line"
        self.master = ros_wire.MasterClient(os.environ.get("ROS_MASTER_URI", "http://localhost:11311"), self.caller_id)
        self.lock = threading.Lock()
        self.changed = threading.Condition(self.lock)  # the look at the graph found something new
        self.master_answers = True
        self.looked = False  # the first look at the graph has been taken
        self.teleop_uri = None
        self.teleop_seen = False
        self.teleop_linked = False  # its log connection is open
        self.teleop_answers = False
        self.drivers = None
        self.guard_listed = False
        self.guard_linked = False
        self.guard_zero = False
        self.clock_alert = None
        self.clock_alert_until = 0.0
        self.speeds = (0, 0, 0, 0)
        self.keys = KeyDrive()
        self.stopping = threading.Event()
        self.wake_r, self.wake_w = os.pipe()
        for fd in (self.wake_r, self.wake_w):
            fcntl.fcntl(fd, fcntl.F_SETFL, os.O_NONBLOCK)

    def own(self):
        """This package's own subscribers of the commands: not motor drivers."""
        return {f"/{self.name}_{what}" for what in ("motor_guard", "motor_monitor", "run_command_reader", "status_line")}

    def wake(self):
        try:
            os.write(self.wake_w, b"x")
        except BlockingIOError:
            pass

    def update(self, **changes):
        with self.lock:
            for key, value in changes.items():
                setattr(self, key, value)
        self.wake()

    def ask(self):
        """One look at the master and tavik_teleop."""
        try:
            uri = self.master.lookup_node(f"/{self.name}_tavik_teleop")
        except ros_wire.ERRORS:
            self.update(master_answers=False)
            return
        drivers, guard, answers = None, False, False
        if uri:
            try:
                links = ros_wire.bus_info(uri, self.caller_id)
                answers = True
                subscribers = {peer for peer, direction, topic, _ in links
                               if direction == "o" and topic == f"/{self.name}/set_motors"}
                guard = f"/{self.name}_motor_guard" in subscribers
                drivers = sorted(peer.lstrip("/") for peer in subscribers - self.own())
            except ros_wire.ERRORS:
                pass
        with self.lock:
            self.looked = True
            self.master_answers = True
            self.teleop_uri = uri if answers else None
            self.teleop_answers = answers
            self.teleop_seen = self.teleop_seen or answers
            self.drivers = drivers
            self.guard_listed = guard
            self.changed.notify_all()
        self.wake()

    def watch_graph(self):
        while not self.stopping.is_set():
            self.ask()
            self.stopping.wait(GRAPH_PERIOD)
        with self.changed:
            self.changed.notify_all()

    def follow(self, node_of, topic, msg_type, linked_flag, on_message):
        """Reads topic from the node node_of() names whenever it is there, again after it goes."""
        while not self.stopping.is_set():
            node = node_of()
            link = None
            if node:
                try:
                    uri = node if node.startswith("http") else self.master.lookup_node(node)
                    link = uri and ros_wire.subscribe(uri, self.caller_id, topic, "*", msg_type)
                except (ConnectionError, *ros_wire.ERRORS):
                    link = None
            if not link:
                with self.changed:
                    self.changed.wait(GRAPH_PERIOD)
                continue
            sock = link[0]
            if linked_flag:
                self.update(**{linked_flag: True})
            pending = b""
            try:
                while not self.stopping.is_set():
                    try:
                        chunk = sock.recv(1 << 16)
                    except socket.timeout:
                        continue
                    if not chunk:
                        break
                    frames, pending = ros_wire.split_frames(pending + chunk)
                    now = time.monotonic()
                    for payload in frames:
                        on_message(payload, now)
                    self.wake()
            except OSError:
                pass
            finally:
                sock.close()
            if linked_flag:
                self.update(**{linked_flag: False})

    def on_command(self, payload, now):
        speeds = command_speeds(payload)
        with self.lock:
            self.speeds = speeds
            if speeds != (0, 0, 0, 0):
                self.guard_zero = False

    def on_key(self, payload, now):
        with self.lock:
            self.keys.press(key_byte(payload), now)
            if self.keys.speeds != (0, 0, 0, 0):
                self.guard_zero = False

    def on_teleop_log(self, payload, now):
        level, message = log_entry(payload)
        alert = clock_alert(message) if level >= WARN else None
        if alert:
            with self.lock:
                self.clock_alert, self.clock_alert_until = alert, now + CLOCK_ALERT_HOLD

    def on_guard_log(self, payload, now):
        level, message = log_entry(payload)
        if level >= WARN and "commanded zero speed" in message:
            with self.lock:
                self.guard_zero = True

    def start(self):
        name = self.name
        threads = [
            (self.watch_graph, ()),
            (self.follow, (lambda: self.teleop_uri, "/rosout", "rosgraph_msgs/Log", "teleop_linked", self.on_teleop_log)),
            (self.follow, (lambda: f"/{name}_motor_guard" if self.guard_listed or self.guard_linked else None,
                           "/rosout", "rosgraph_msgs/Log", "guard_linked", self.on_guard_log)),
        ]
        if self.mode == "commands":
            threads.append((self.follow, (lambda: self.teleop_uri, f"/{name}/set_motors", "motors/set_motors", None,
                                          self.on_command)))
        else:
            threads.append((self.follow, (lambda: f"/{name}_tavik_teleop_userinput", f"/{name}/teleop_input",
                                          "vozevudu/teleop_input", None, self.on_key)))
        for target, args in threads:
            threading.Thread(target=target, args=args, daemon=True).start()

    def snapshot(self, now):
        """(the parts of the line, when it changes by itself next or None)."""
        with self.lock:
            due = None
            if self.mode == "commands":
                speeds = self.speeds
            else:
                speeds = self.keys.speeds_at(now)
                due = self.keys.next_change(now)
            alerts = []
            if not self.master_answers:
                alerts.append("master not answering")
            teleop_up = self.teleop_answers or self.teleop_linked
            if not teleop_up and self.looked:
                alerts.append("tavik_teleop gone" if self.teleop_seen else "no tavik_teleop")
            if self.guard_zero:
                alerts.append("guard commanded zero")
            if self.clock_alert and now < self.clock_alert_until:
                alerts.append(self.clock_alert)
                due = min(due, self.clock_alert_until) if due else self.clock_alert_until
            drivers = self.drivers if teleop_up else None
            guard = self.guard_listed or self.guard_linked
        return status_parts(self.name, speeds, drivers, guard, alerts), due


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


def key_help(arrows):
    if arrows:
        keys = "\u2191 forward  \u2193 back  \u2192 turn right  \u2190 turn left"
    else:
        keys = "Up forward  Down back  Right turn right  Left turn left"
    return f"Keys: {keys}; hold to drive. Ctrl-C stops.\n"


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in ("commands", "keys"):
        print("usage: status_line.py NAME commands|keys", file=sys.stderr)
        return 2
    # The scripts end it by closing its input; the terminal's Ctrl-C is the keyboard node's.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    socket.setdefaulttimeout(CALL_TIMEOUT)
    # The terminal's encoding as the user's locale gives it (the scripts start this without Python's
    # own switch to UTF-8 under the C locale).
    locale.setlocale(locale.LC_ALL, "")
    try:
        arrows = codecs.lookup(locale.nl_langinfo(locale.CODESET)).name == "utf-8"
    except LookupError:
        arrows = False
    escapes = "NO_COLOR" not in os.environ and os.environ.get("TERM", "dumb") != "dumb"
    encoding = "utf-8" if arrows else "ascii"
    out = sys.stdout.fileno()

    graph = Graph(sys.argv[1], sys.argv[2])
    resized = [True]

    def on_winch(*_):
        resized[0] = True
        graph.wake()

    def on_term(*_):
        graph.stopping.set()
        graph.wake()

    signal.signal(signal.SIGWINCH, on_winch)
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGHUP, on_term)
    graph.start()

    state = {"drawn": "", "drawn_cols": 0, "at": 0.0, "open": False}

    def erase():
        if state["drawn_cols"] or state["drawn"]:
            write_all(out, b"\r\033[K" if escapes else b"\r" + b" " * state["drawn_cols"] + b"\r")
        state["drawn"], state["drawn_cols"] = "", 0

    def draw(line, cols):
        if escapes:
            data = "\r" + line + "\033[K"
        else:
            data = "\r" + line + " " * max(state["drawn_cols"] - cols, 0)
        write_all(out, data.encode(encoding, errors="replace"))
        state["drawn"], state["drawn_cols"], state["at"] = line, cols, time.monotonic()

    width = terminal_width(out)
    write_all(out, key_help(arrows).encode(encoding, errors="replace"))
    try:
        while not graph.stopping.is_set():
            now = time.monotonic()
            if resized[0]:
                resized[0] = False
                width = terminal_width(out)
            parts, due = graph.snapshot(now)
            line, cols = render(parts, width, escapes, arrows)
            next_tick = now + REFRESH
            if not state["open"] and line != state["drawn"]:
                if now - state["at"] >= REFRESH:
                    draw(line, cols)
                else:
                    next_tick = state["at"] + REFRESH
            if due:
                next_tick = min(next_tick, due)
            readable, _, _ = select.select([graph.wake_r, 0], [], [],
                                           max(next_tick - time.monotonic(), 0.0))
            if graph.wake_r in readable:
                try:
                    os.read(graph.wake_r, 4096)
                except BlockingIOError:
                    pass
            # The width is read at every tick as well: a resize signal reaches the terminal's
            # foreground job (the keyboard node), not this process.
            if not readable:
                resized[0] = True
            if 0 in readable:
                data = os.read(0, 65536)
                if not data:
                    break
                erase()
                last_end = data.rfind(b"\n")
                write_all(out, data)
                # A line not yet ended keeps the status line away until its end comes.
                state["open"] = last_end != len(data) - 1
                state["at"] = 0.0
    except OSError as error:
        if error.errno not in (errno.EIO, errno.EPIPE):
            raise
        return 0
    finally:
        graph.stopping.set()
    try:
        if not state["open"]:
            erase()
    except OSError:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
