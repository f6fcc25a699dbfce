"""The live status line of make run and make keys: the last line of their output, rewritten in place,
saying what the robot is commanded and who listens. Usage: status_line.py NAME commands|keys

Standard output is the terminal; standard input carries every other line printed meanwhile (the
keyboard node's, the script's), which it prints above the status line: the line is erased first and
redrawn after. It ends at the end of its input (or on SIGTERM), erasing its line.

It is a node of the graph, NAME_status_line (ros_node.SubscriberNode), so that the master, roswtf
and rosnode see what it reads; what it has heard goes into status_model.Status, whose parts of the
line live_line.LiveLine draws:
- the motion: in commands mode (make run, tavik_teleop on this machine) the commands on
  NAME/set_motors over loopback; in keys mode (make keys, tavik_teleop on the robot) the keys of this
  machine's keyboard node, with tavik_teleop's rule (status_model.KeyDrive) and key table
  (teleop_table), since the command stream itself would cost the link 100 commands a second where
  the keys cost a few bytes a press;
- the motor drivers and the guard: tavik_teleop's connections on NAME/set_motors (getBusInfo), once
  a second;
- the alerts: the master not answering and tavik_teleop gone (lookupNode and getBusInfo, once a
  second), and the warnings of tavik_teleop and the motor guard, from /rosout_agg;
- the key repeat tavik_teleop has learned, from its line on /rosout_agg.
"""
import codecs
import errno
import locale
import os
import select
import signal
import socket
import sys
import threading
import time

import ros_node
import ros_wire
import status_model
import teleop_table
from live_line import LiveLine, reflows, write_all

REFRESH = 0.1  # at most ten redraws a second
GRAPH_PERIOD = 1.0  # how often the master and tavik_teleop are asked
CALL_TIMEOUT = 1.0  # a master or node that takes longer counts as not answering


class StatusNode(ros_node.SubscriberNode):
    """The status line's node: it subscribes to what mode reads (status_model.Status says what
    that is worth) and asks the master and tavik_teleop once every GRAPH_PERIOD."""

    def __init__(self, name, mode, table):
        master = os.environ.get("ROS_MASTER_URI", "http://localhost:11311")
        super().__init__(f"/{name}{teleop_table.STATUS_LINE}", master, GRAPH_PERIOD)
        self.mode = mode
        self.table = table
        self.status = status_model.Status(name, mode, table)
        self.rejoin = True  # the subscriptions are (again) to be registered
        # The log lines of every node, from rosout's one publication: tavik_teleop's and the guard's
        # warnings are among them.
        self.subscribe("/rosout_agg", "rosgraph_msgs/Log", self.on_log)
        if mode == "commands":
            self.subscribe(f"/{name}{teleop_table.COMMANDS}", "motors/set_motors", self.on_command)
        else:
            self.subscribe(f"/{name}{teleop_table.KEYS}", "vozevudu/teleop_input", self.on_key)

    def fault(self, what, error):
        with self.lock:
            changed = self.status.fault(what, error)
        if changed:
            self.wake()

    def max_wait(self):
        """How long a key counts on the robot: tavik_teleop's ~max_wait as the master has it, or None."""
        code, _, value = self.master.api().getParam(self.caller_id, f"{self.status.teleop}/max_wait")
        return self.table.window(value if code == 1 else None)

    def ask(self):
        """One look at the master and tavik_teleop."""
        try:
            uri = self.master.lookup_node(self.status.teleop)
        except ros_wire.ERRORS:
            with self.lock:
                self.status.master_gone()
                self.rejoin = True
            self.wake()
            return
        if self.rejoin:
            self.rejoin = not self.register()
        links, window = None, None
        if uri:
            try:
                links = ros_wire.bus_info(uri, self.caller_id)
                # Asked once for each tavik_teleop (a new one may have another window), not every
                # second: in make keys each question crosses the link.
                if self.mode == "keys" and uri != self.status.window_of:
                    window = self.max_wait()
            except ros_wire.ERRORS:
                pass
        with self.lock:
            self.status.looked_at(links, window, uri)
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
        speeds = ros_wire.command_speeds(payload)
        with self.lock:
            self.status.command(speeds)

    def on_key(self, payload, now):
        key = ros_wire.key_byte(payload)
        with self.lock:
            self.status.key(key, now)

    def on_log(self, payload, now):
        level, node, message = ros_wire.log_entry(payload)
        with self.lock:
            self.status.log(level, node, message, now)

    def start(self):
        super().start()
        threading.Thread(target=self.watch_graph, daemon=True).start()

    def snapshot(self, now):
        with self.lock:
            return self.status.snapshot(now)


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
    table = teleop_table.load()
    shown_arrows = status_model.arrows(table) if arrows else {}

    node = StatusNode(name, mode, table)
    resized = [True]

    def on_winch(*_):
        resized[0] = True
        node.wake()

    def on_term(*_):
        node.stopping.set()
        node.wake()

    signal.signal(signal.SIGWINCH, on_winch)
    signal.signal(signal.SIGTERM, on_term)
    signal.signal(signal.SIGHUP, on_term)
    node.start()

    line = LiveLine(sys.stdout.fileno(), escapes, "utf-8" if arrows else "ascii", reflows(os.environ))
    width_at = time.monotonic()
    line.write(status_model.key_help(table, arrows))
    try:
        while not node.stopping.is_set():
            now = time.monotonic()
            # The width is read every REFRESH as well: a resize signal reaches the terminal's
            # foreground job (the keyboard node), not this process.
            if resized[0] or now - width_at >= REFRESH:
                resized[0] = False
                line.measure()
                width_at = now
            parts, due = node.snapshot(now)
            text, cols = status_model.render(parts, line.width, colours, shown_arrows)
            next_tick = now + REFRESH
            if not line.open and text != line.drawn:
                if now - line.at >= REFRESH:
                    line.draw(text, cols)
                else:
                    next_tick = line.at + REFRESH
            if due:
                next_tick = min(next_tick, due)
            wait = max(next_tick - time.monotonic(), 0.0)
            readable, _, _ = select.select([node.wake_r, 0], [], [], wait)
            if node.wake_r in readable:
                try:
                    os.read(node.wake_r, 4096)
                except BlockingIOError:
                    pass
            if 0 in readable:
                data = os.read(0, 65536)
                if not data:
                    break
                line.pass_through(data)
        if not line.open:
            line.erase()
    except OSError as error:
        if error.errno not in (errno.EIO, errno.EPIPE):
            raise
        node.stop()
        signal.signal(signal.SIGTERM, signal.SIG_DFL)
        drain()
    finally:
        node.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
