"""The live status line of make run and make keys: the last line of the terminal, rewritten in place,
saying what the robot is commanded and who listens. Usage: status_line.py NAME commands|keys

Standard output is the terminal; standard input carries every other line printed meanwhile (the
keyboard node's, the script's), which it prints above the status line: the line is erased first and
redrawn after. It ends at the end of its input (or on SIGTERM), erasing its line.

It is a node of the graph, NAME_status_line, spoken for through ros_wire: registered with the
master as a subscriber, it answers the node API (Graph, node_api), so that the master, roswtf and
rosnode see what it reads:
- the motion: in commands mode (make run, tavik_teleop on this machine) the commands on
  NAME/set_motors over loopback; in keys mode (make keys, tavik_teleop on the robot) the keys of this
  machine's keyboard node, with tavik_teleop's rule (KeyDrive), since the command stream itself
  would cost the link 100 commands a second where the keys cost a few bytes a press;
- the motor drivers and the guard: tavik_teleop's connections on NAME/set_motors (getBusInfo), once
  a second;
- the alerts: the master not answering and tavik_teleop gone (lookupNode and getBusInfo, once a
  second), and the warnings of tavik_teleop and the motor guard, from /rosout_agg;
- the key repeat tavik_teleop has learned, from its line on /rosout_agg.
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
import xmlrpc.server

import ros_wire

REFRESH = 0.1  # at most ten redraws a second
GRAPH_PERIOD = 1.0  # how often the master and tavik_teleop are asked
KEY_WINDOW = 0.5  # how long a key counts, unless tavik_teleop has another ~max_wait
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
# The final byte of each cursor key, and the row it drives.
KEY_ROWS = {
    ord("A"): (56, 56, 56, 56),
    ord("B"): (-56, -56, -56, -56),
    ord("C"): (56, -56, 56, -56),
    ord("D"): (-56, 56, -56, 56),
}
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
    """(level, node, message) of a rosgraph_msgs/Log message."""
    (frame_len,) = struct.unpack_from("<I", payload, 12)
    offset = 16 + frame_len
    level = payload[offset]
    fields = []
    offset += 1
    for _ in range(2):
        (size,) = struct.unpack_from("<I", payload, offset)
        fields.append(payload[offset + 4 : offset + 4 + size].decode(errors="replace"))
        offset += 4 + size
    return level, fields[0], fields[1]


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


class KeyDrive:
    """What tavik_teleop commands for the keys it receives, by its rule: a key counts window seconds
    (tavik_teleop's ~max_wait) from its arrival; a cursor key's final byte drives its row, another
    byte leaves the speeds as they were; once none counts, zero."""

    def __init__(self):
        self.key = None
        self.since = None
        self.speeds = (0, 0, 0, 0)
        self.window = KEY_WINDOW

    def press(self, key, now):
        # A byte that is no cursor key holds what was commanded just before it.
        self.speeds = self.speeds_at(now)
        self.key, self.since = key, now

    def speeds_at(self, now):
        if self.since is not None and now < self.since + self.window:
            return KEY_ROWS.get(self.key, self.speeds)
        return (0, 0, 0, 0)

    def next_change(self, now):
        """When the speeds change by themselves next (a key's window ending), or None."""
        if self.since is not None and now < self.since + self.window:
            return self.since + self.window
        return None


def learned_repeat(message):
    """The part for tavik_teleop's line on the key repeat it learned ("learned the key repeat: 0.66 s,
    25 a second"), as "repeat 0.66 s, 25/s"; None for another line."""
    prefix = "learned the key repeat: "
    if not message.startswith(prefix) or not message.endswith(" a second"):
        return None
    return "repeat " + message[len(prefix) : -len(" a second")] + "/s"


def status_parts(name, speeds, drivers, guard, alerts, repeat=None):
    """The status line as (text, kind) parts in their order; kind is None, "warn" or "alert".
    drivers and guard are None while they are not known."""
    what = motion(speeds)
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


STYLES = {"warn": "\033[33m", "alert": "\033[1;31m"}


def render(parts, width, colours, arrows):
    """The line for parts, cut to width - 1 columns (the last column would wrap on some terminals),
    with colour codes when colours is true."""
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
        style = STYLES.get(kind) if colours else None
        if style and index:
            out.append(piece[:3] + style + piece[3:] + "\033[0m")
        elif style:
            out.append(style + piece + "\033[0m")
        else:
            out.append(piece)
    return "".join(out), used


class Subscription:
    """One topic this node subscribes to as any ROS node does: registered with the master, and
    connected to each publisher the master names (registerSubscriber, then publisherUpdate), over
    TCPROS, each on a thread of its own that reads until the connection closes."""

    def __init__(self, graph, topic, msg_type, on_message):
        self.graph = graph
        self.topic = topic
        self.msg_type = msg_type
        self.on_message = on_message
        self.publishers = set()  # XML-RPC addresses, as the master gave them last
        self.linked = {}  # publisher address: the thread reading it

    def update(self, publishers):
        with self.graph.lock:
            self.publishers = set(publishers)
            for uri in self.publishers - set(self.linked):
                self.linked[uri] = threading.Thread(target=self.read, args=(uri,), daemon=True)
                self.linked[uri].start()

    def read(self, uri):
        graph = self.graph
        fault = f"reading {self.topic} from {uri}"
        try:
            while not graph.stopping.is_set():
                with graph.lock:
                    if uri not in self.publishers:
                        return
                try:
                    link = ros_wire.subscribe(uri, graph.caller_id, self.topic, "*", self.msg_type)
                    if link:
                        self.drain(link[0])
                    graph.fault(fault, None)
                except (ConnectionError, *ros_wire.ERRORS):
                    pass
                except Exception as error:  # shown as the status unknown, and tried again
                    graph.fault(fault, error)
                # Gone, or not offering the topic yet: the master's next word decides.
                graph.stopping.wait(GRAPH_PERIOD)
        finally:
            with graph.lock:
                del self.linked[uri]

    def drain(self, sock):
        pending = b""
        try:
            while not self.graph.stopping.is_set():
                try:
                    chunk = sock.recv(1 << 16)
                except socket.timeout:
                    continue
                if not chunk:
                    return
                frames, pending = ros_wire.split_frames(pending + chunk)
                now = time.monotonic()
                for payload in frames:
                    try:
                        self.on_message(payload, now)
                    except (struct.error, IndexError):
                        pass  # a message cut short says nothing
                self.graph.wake()
        except OSError:
            pass
        finally:
            sock.close()


class Graph:
    """What the status knows of the graph; threads fill it, the drawing loop reads it. On the graph
    it is the node NAME_status_line, with the XML-RPC API every node answers (node_api), so that the
    master and tools such as roswtf and rosnode see what it reads."""

    def __init__(self, name, mode):
        self.name = name
        self.mode = mode
        self.caller_id = f"/{name}_status_line"
        self.master = ros_wire.MasterClient(os.environ.get("ROS_MASTER_URI", "http://localhost:11311"), self.caller_id)
        self.lock = threading.RLock()
        self.master_answers = True
        self.looked = False  # the first look at the graph has been taken
        self.rejoin = True  # the subscriptions are (again) to be registered
        self.faults = {}  # what failed in a thread of this node ({what: error}): the status is unknown
        self.registering = threading.Lock()  # a registration and the unregistration at the end
        self.registered = set()  # the topics the master has this node's subscription of
        self.teleop_seen = False
        self.teleop_answers = False
        self.drivers = None
        self.guard = False
        self.guard_zero = False
        self.clock_alert = None
        self.clock_alert_until = 0.0
        self.repeat = None  # the key repeat tavik_teleop learned, as the line shows it
        self.speeds = (0, 0, 0, 0)
        self.keys = KeyDrive()
        self.window_of = None  # the address of the tavik_teleop whose ~max_wait keys.window is
        self.stopping = threading.Event()
        self.wake_r, self.wake_w = os.pipe()
        for fd in (self.wake_r, self.wake_w):
            fcntl.fcntl(fd, fcntl.F_SETFL, os.O_NONBLOCK)
        # The log lines of every node, from rosout's one publication: tavik_teleop's and the guard's
        # warnings are among them.
        self.subscriptions = [Subscription(self, "/rosout_agg", "rosgraph_msgs/Log", self.on_log)]
        if mode == "commands":
            self.subscriptions.append(Subscription(self, f"/{name}/set_motors", "motors/set_motors", self.on_command))
        else:
            self.subscriptions.append(Subscription(self, f"/{name}/teleop_input", "vozevudu/teleop_input", self.on_key))
        self.api = node_api(self)

    def own(self):
        """This package's own subscribers of the commands: not motor drivers."""
        return {f"/{self.name}_{what}" for what in ("motor_guard", "motor_monitor", "run_command_reader", "status_line")}

    def wake(self):
        try:
            os.write(self.wake_w, b"x")
        except BlockingIOError:
            pass

    def fault(self, what, error):
        """Notes that a thread's work failed (error), or went well again (None)."""
        with self.lock:
            if error is None:
                if self.faults.pop(what, None) is None:
                    return
            else:
                self.faults[what] = error
        self.wake()

    def register(self):
        """Registers the subscriptions with the master (again after it has been away); True once done.
        Never once the node stops: the unregistration waits for a registration under way."""
        with self.registering:
            try:
                for sub in self.subscriptions:
                    if self.stopping.is_set():
                        return False
                    code, _, publishers = self.master.api().registerSubscriber(
                        self.caller_id, sub.topic, sub.msg_type, self.api.uri
                    )
                    self.registered.add(sub.topic)
                    if code == 1:
                        sub.update(publishers)
                return True
            except ros_wire.ERRORS:
                return False

    def unregister(self):
        with self.registering:
            for sub in self.subscriptions:
                if sub.topic not in self.registered:
                    continue
                try:
                    self.master.api().unregisterSubscriber(self.caller_id, sub.topic, self.api.uri)
                except ros_wire.ERRORS:
                    return
                self.registered.discard(sub.topic)

    def max_wait(self):
        """How long a key counts on the robot: tavik_teleop's ~max_wait as the master has it, or None."""
        code, _, value = self.master.api().getParam(self.caller_id, f"/{self.name}_tavik_teleop/max_wait")
        if code == 1 and isinstance(value, (int, float)) and not isinstance(value, bool) and 0 < value <= 3600:
            return float(value)
        return KEY_WINDOW if code != 1 else None

    def ask(self):
        """One look at the master and tavik_teleop."""
        try:
            uri = self.master.lookup_node(f"/{self.name}_tavik_teleop")
        except ros_wire.ERRORS:
            with self.lock:
                self.master_answers = False
                self.rejoin = True
            self.wake()
            return
        if self.rejoin:
            self.rejoin = not self.register()
        drivers, guard, answers, window = None, self.guard, False, None
        if uri:
            try:
                links = ros_wire.bus_info(uri, self.caller_id)
                answers = True
                subscribers = {
                    peer for peer, direction, topic, _ in links if direction == "o" and topic == f"/{self.name}/set_motors"
                }
                guard = f"/{self.name}_motor_guard" in subscribers
                drivers = sorted(peer.lstrip("/") for peer in subscribers - self.own())
                # Asked once for each tavik_teleop (a new one may have another window), not every
                # second: in make keys each question crosses the link.
                if self.mode == "keys" and uri != self.window_of:
                    window = self.max_wait()
            except ros_wire.ERRORS:
                pass
        with self.lock:
            if window is not None:
                self.keys.window, self.window_of = window, uri
            self.looked = True
            self.master_answers = True
            self.teleop_answers = answers
            self.teleop_seen = self.teleop_seen or answers
            self.drivers = drivers
            self.guard = guard
        self.wake()

    def watch_graph(self):
        while not self.stopping.is_set():
            try:
                self.ask()
                self.fault("asking the graph", None)
            except Exception as error:  # shown as the status unknown, and asked again
                self.fault("asking the graph", error)
            self.stopping.wait(GRAPH_PERIOD)

    def on_command(self, payload, now):
        speeds = command_speeds(payload)
        with self.lock:
            self.speeds = speeds
            if speeds != (0, 0, 0, 0):
                self.guard_zero = False

    def on_key(self, payload, now):
        with self.lock:
            self.keys.press(key_byte(payload), now)
            if self.keys.speeds_at(now) != (0, 0, 0, 0):
                self.guard_zero = False

    def on_log(self, payload, now):
        level, node, message = log_entry(payload)
        if node == f"/{self.name}_tavik_teleop" and learned_repeat(message):
            with self.lock:
                self.repeat = learned_repeat(message)
            return
        if level < WARN:
            return
        with self.lock:
            if node == f"/{self.name}_tavik_teleop" and clock_alert(message):
                self.clock_alert, self.clock_alert_until = clock_alert(message), now + CLOCK_ALERT_HOLD
            elif node == f"/{self.name}_motor_guard" and "commanded zero speed" in message:
                self.guard_zero = True

    def serve(self):
        try:
            self.api.serve_forever()
        except Exception as error:  # the master and the publishers can no longer reach this node
            self.fault("answering the node's API", error)

    def start(self):
        threading.Thread(target=self.serve, daemon=True).start()
        threading.Thread(target=self.watch_graph, daemon=True).start()

    def stop(self):
        self.stopping.set()
        self.unregister()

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
            if not self.teleop_answers and self.looked:
                alerts.append("tavik_teleop gone" if self.teleop_seen else "no tavik_teleop")
            if self.guard_zero:
                alerts.append("guard commanded zero")
            if self.clock_alert and now < self.clock_alert_until:
                alerts.append(self.clock_alert)
                due = min(due, self.clock_alert_until) if due else self.clock_alert_until
            drivers = self.drivers if self.teleop_answers else None
            guard = self.guard if self.looked else None
            repeat = self.repeat
            if self.faults:
                # What a failed thread last filled in is stale.
                alerts.insert(0, "status unknown")
                drivers = guard = None
        return status_parts(self.name, speeds, drivers, guard, alerts, repeat), due


def node_api(graph):
    """The XML-RPC server of the node's API, on a port of its own where ROS_IP or ROS_HOSTNAME says
    (the master and the publishers call it); its address is in .uri."""
    host = os.environ.get("ROS_IP") or os.environ.get("ROS_HOSTNAME") or socket.gethostname()
    server = xmlrpc.server.SimpleXMLRPCServer(
        (os.environ.get("ROS_IP", ""), 0), logRequests=False, allow_none=True, bind_and_activate=True
    )
    server.uri = f"http://{host}:{server.server_address[1]}/"
    topics = {sub.topic: sub for sub in graph.subscriptions}

    def bus_info(caller_id):
        with graph.lock:
            return [1, "", [
                [index, uri, "i", "TCPROS", topic, True, ""]
                for index, (topic, uri) in enumerate((t, u) for t, sub in topics.items() for u in sub.linked)
            ]]

    def publisher_update(caller_id, topic, publishers):
        if topic in topics:
            topics[topic].update(publishers)
        return [1, "", 0]

    def shutdown(caller_id, reason=""):
        graph.stopping.set()
        graph.wake()
        return [1, "", 0]

    answers = {
        "getBusInfo": bus_info,
        "getBusStats": lambda caller_id: [1, "", [[], [], []]],
        "getMasterUri": lambda caller_id: [1, "", graph.master.uri],
        "getPid": lambda caller_id: [1, "", os.getpid()],
        "getSubscriptions": lambda caller_id: [1, "", [[t, sub.msg_type] for t, sub in topics.items()]],
        "getPublications": lambda caller_id: [1, "", []],
        "paramUpdate": lambda caller_id, key, value: [1, "", 0],
        "publisherUpdate": publisher_update,
        "requestTopic": lambda caller_id, topic, protocols: [-1, f"{graph.caller_id} publishes nothing", []],
        "shutdown": shutdown,
    }
    for method, answer in answers.items():
        server.register_function(answer, method)
    return server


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
    # It writes from the script's process group while the keyboard node has the terminal's
    # foreground: with `stty tostop` that write would stop it (and make with it), so it writes
    # anyway; where the group is orphaned the write fails with EIO instead, and the line goes on
    # reading its input without writing.
    signal.signal(signal.SIGTTOU, signal.SIG_IGN)
    try:
        return show(sys.argv[1], sys.argv[2])
    except Exception as error:  # the run's output passes through here: it must go on
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        writing = write_or_give_up(sys.stderr.fileno(), f"\r\nstatus line: {error!r}; the keys drive on without it\n".encode())
        while True:
            data = os.read(0, 65536)
            if not data:
                return 1
            writing = writing and write_or_give_up(sys.stdout.fileno(), data)


def write_or_give_up(fd, data):
    """write_all, False when the terminal is gone (or cannot be written): the input is still read,
    so that its writers, the run among them, never fail for it."""
    try:
        write_all(fd, data)
        return True
    except OSError as error:
        if error.errno not in (errno.EIO, errno.EPIPE, errno.EBADF):
            raise
        return False


def drain():
    """Reads the input to its end, writing nothing."""
    while os.read(0, 65536):
        pass


def show(name, mode):
    """Draws the status line of robot name until the end of the input or SIGTERM."""
    socket.setdefaulttimeout(CALL_TIMEOUT)
    # The terminal's encoding as the user's locale gives it (the scripts start this without Python's
    # own switch to UTF-8 under the C locale).
    locale.setlocale(locale.LC_ALL, "")
    try:
        arrows = codecs.lookup(locale.nl_langinfo(locale.CODESET)).name == "utf-8"
    except LookupError:
        arrows = False
    # NO_COLOR drops the colours; the erase to the end of the line is no colour, and only a dumb
    # terminal goes without it.
    escapes = os.environ.get("TERM", "dumb") != "dumb"
    colours = escapes and "NO_COLOR" not in os.environ
    encoding = "utf-8" if arrows else "ascii"
    out = sys.stdout.fileno()

    graph = Graph(name, mode)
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

    # Without the erase, spaces overwrite the rest of an older line, never past the width now: a
    # narrowed terminal would wrap them into a row of their own.
    def erase():
        if state["drawn_cols"] or state["drawn"]:
            blank = b" " * min(state["drawn_cols"], max(width - 1, 1))
            write_all(out, b"\r\033[K" if escapes else b"\r" + blank + b"\r")
        state["drawn"], state["drawn_cols"] = "", 0

    def draw(line, cols):
        if escapes:
            data = "\r" + line + "\033[K"
        else:
            data = "\r" + line + " " * max(min(state["drawn_cols"], max(width - 1, 1)) - cols, 0)
        write_all(out, data.encode(encoding, errors="replace"))
        state["drawn"], state["drawn_cols"], state["at"] = line, cols, time.monotonic()

    width, width_at = terminal_width(out), time.monotonic()
    write_all(out, key_help(arrows).encode(encoding, errors="replace"))
    try:
        while not graph.stopping.is_set():
            now = time.monotonic()
            # The width is read every REFRESH as well: a resize signal reaches the terminal's
            # foreground job (the keyboard node), not this process.
            if resized[0] or now - width_at >= REFRESH:
                resized[0] = False
                width, width_at = terminal_width(out), now
            parts, due = graph.snapshot(now)
            line, cols = render(parts, width, colours, arrows)
            next_tick = now + REFRESH
            if not state["open"] and line != state["drawn"]:
                if now - state["at"] >= REFRESH:
                    draw(line, cols)
                else:
                    next_tick = state["at"] + REFRESH
            if due:
                next_tick = min(next_tick, due)
            wait = max(next_tick - time.monotonic(), 0.0)
            readable, _, _ = select.select([graph.wake_r, 0], [], [], wait)
            if graph.wake_r in readable:
                try:
                    os.read(graph.wake_r, 4096)
                except BlockingIOError:
                    pass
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
        if not state["open"]:
            erase()
    except OSError as error:
        if error.errno not in (errno.EIO, errno.EPIPE):
            raise
        graph.stop()
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        drain()
    finally:
        graph.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
