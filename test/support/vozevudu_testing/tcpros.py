"""Subscribers that read a topic straight off its TCPROS socket, on a thread of their own: the
command reader, fast enough to keep up with tavik_teleop, and the key tap. Also what the kernel holds
for a TCP connection (ss). The wire itself (headers, handshake, frames) is the product's ros_wire."""
import re
import socket
import struct
import subprocess
import threading
import time

from ros_wire import ERRORS, split_frames, subscribe

from .messages import ALLOWED_COMMANDS, COMMAND_LEN, SET_MOTORS_MD5, TELEOP_INPUT_MD5, teleop_fields
from .waiting import wait_for

# The command reader's socket receive buffer. When the reader falls behind (two busy nodes on two
# cores), a small buffer makes tavik_teleop's outgoing queue drop the surplus, so what the reader
# sees stays fresh; a buffer of megabytes held seconds of stale commands.
READER_BUFFER = 64 << 10


def received_chunks(sock, stop, size):
    """Yields what arrives on a socket with a timeout set, until stop is set or the peer goes away."""
    while not stop.is_set():
        try:
            chunk = sock.recv(size)
        except socket.timeout:
            continue
        except OSError:
            return
        if not chunk:
            return
        yield chunk


class TcprosReader:
    """A subscriber that reads a topic straight off its TCPROS socket on a thread of its own.

    Subclasses provide _connect() (true once self.sock is linked) and _run() (the reading loop,
    which ends when self._stop is set).
    """

    def __init__(self):
        self.sock = None
        self._stop = threading.Event()
        self.thread = None

    def _read_when_linked(self, connect, what, timeout):
        def connected():
            try:
                return connect()
            except ERRORS:
                return False

        wait_for(connected, timeout, f"a TCPROS connection to {what}", interval=0.05)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        self._stop.set()
        if self.thread:
            self.thread.join(5)
        if self.sock:
            self.sock.close()


class CommandReader(TcprosReader):
    """Reads <name>/set_motors straight from tavik_teleop over TCPROS, fast enough to keep up.

    It keeps the number of commands, the newest command, and the history of changes: one entry
    (arrival on the monotonic clock, speeds, payload, arrival on the wall clock) each time a command
    differs from the one before in anything but the sequence number that roscpp writes into every
    header. It also counts the bytes received and the longest pause between two arrivals.
    """

    def __init__(self, master, topic, node=None, caller_id="/vozevudu_command_reader", uri=None):
        super().__init__()
        self.master = master
        self.topic = topic.lstrip("/")
        self.node = node
        self.uri = uri  # the node's XML-RPC address, if known: then the master is not asked
        self.caller_id = caller_id
        self.lock = threading.Lock()
        self.count = 0
        self.latest = None
        self.changes = []
        self.change_counts = []  # for each entry of changes, the number of commands before it
        self.missed = 0  # commands the node published but roscpp dropped from its queue, by sequence
        self.bad_frames = 0
        self.bytes_in = 0
        self.max_gap = 0.0
        self._last_arrival = None
        self.first_seq = self.last_seq = None  # roscpp's count of the commands it published
        self.header = None

    def start(self, timeout=15.0):
        return self._read_when_linked(self._connect, "/" + self.topic, timeout)

    def _connect(self):
        publishers = [self.node] if self.node else self.master.publishers("/" + self.topic)
        if not publishers:
            return False
        uri = self.uri or self.master.lookup_node(publishers[0])
        if not uri:
            return False
        linked = subscribe(
            uri, self.caller_id, "/" + self.topic, SET_MOTORS_MD5, "motors/set_motors", READER_BUFFER
        )
        if not linked:
            return False
        self.sock, self.header = linked
        return True

    def _run(self):
        frame = struct.pack("<I", COMMAND_LEN)
        frame_size = 4 + COMMAND_LEN
        # roscpp writes its own sequence number into each header, bytes 4 to 8 of a frame; the other
        # bytes of a command stay the same until the speeds change.
        same_columns = [o for o in range(frame_size) if not 4 <= o < 8]
        pending = b""
        last_frame = last_seq = None
        for chunk in received_chunks(self.sock, self._stop, 1 << 20):
            now, wall = time.monotonic(), time.time()
            data = pending + chunk
            usable = len(data) - len(data) % frame_size
            block, pending = data[:usable], data[usable:]
            with self.lock:
                self.bytes_in += len(chunk)
                if self._last_arrival is not None:
                    self.max_gap = max(self.max_gap, now - self._last_arrival)
                self._last_arrival = now
            if not block:
                continue
            count = usable // frame_size
            (first_seq,) = struct.unpack_from("<I", block, 4)
            (final_seq,) = struct.unpack_from("<I", block, usable - frame_size + 4)
            before = first_seq - 1 if last_seq is None else last_seq
            missed = ((final_seq - before) & 0xFFFFFFFF) - count
            last_seq = final_seq
            with self.lock:
                if self.first_seq is None:
                    self.first_seq = first_seq
                self.last_seq = final_seq
            # Runs of identical commands are the rule: compare the block column by column at C speed.
            if last_frame is not None and all(
                block[o::frame_size] == last_frame[o : o + 1] * count for o in same_columns
            ):
                with self.lock:
                    self.count += count
                    self.missed += missed
                continue
            with self.lock:
                self.missed += missed
                for offset in range(0, usable, frame_size):
                    one = block[offset : offset + frame_size]
                    if one[:4] != frame:
                        self.bad_frames += 1
                    if last_frame is None or one[:4] + one[8:] != last_frame[:4] + last_frame[8:]:
                        speeds = struct.unpack_from("<4b", one, 4 + 20)
                        self.changes.append((now, speeds, one[4:], wall))
                        self.change_counts.append(self.count)
                        self.latest = speeds
                        last_frame = one
                    self.count += 1

    def snapshot(self):
        with self.lock:
            return self.count, self.latest, list(self.changes)

    def wait_latest(self, speeds, timeout=10.0):
        wait_for(lambda: self.snapshot()[1] == speeds, timeout, f"the newest command to be {speeds}")

    def wait_change(self, speeds, index, timeout=10.0):
        """Waits until a run of these speeds shows in the history from index on. A run can start and
        end between two looks at the newest command when this thread gets little processor time."""
        wait_for(lambda: speeds in self.speeds_since(index), timeout, f"a change to {speeds}")

    def wait_more(self, count=1000, timeout=10.0):
        start = self.snapshot()[0]
        wait_for(lambda: self.snapshot()[0] >= start + count, timeout, f"{count} more commands")

    def wait_quiet(self, quiet=0.3, timeout=10.0):
        """Waits until no command has come for quiet seconds; returns the count then."""
        seen = {"count": None, "since": None}

        def quiet_now():
            count, now = self.snapshot()[0], time.monotonic()
            if count != seen["count"]:
                seen.update(count=count, since=now)
            return now - seen["since"] >= quiet

        wait_for(quiet_now, timeout, f"{quiet} s without a command")
        return seen["count"]

    def first_change_after(self, index):
        """(number of commands before it, speeds) of the first change from history index on."""
        with self.lock:
            return self.change_counts[index], self.changes[index][1]

    def speeds_since(self, index):
        """The speeds of the changes from history index on."""
        return [change[1] for change in self.snapshot()[2][index:]]

    def unexpected_commands(self):
        """Commands seen that are not one tavik_teleop may send (the history holds every distinct
        run), each without the sequence number roscpp writes into its header."""
        seen = (bytes(4) + change[2][4:] for change in self.snapshot()[2])
        return [command for command in seen if command not in ALLOWED_COMMANDS]

    def reset_gap(self):
        with self.lock:
            self.max_gap = 0.0
            self._last_arrival = time.monotonic()

    def gap(self):
        """The longest pause so far, counting the one still running since the last arrival."""
        with self.lock:
            running = time.monotonic() - self._last_arrival if self._last_arrival else 0.0
            return max(self.max_gap, running)

    def silence(self):
        """How long nothing has arrived, in seconds (since the start of reading, or reset_gap)."""
        with self.lock:
            return time.monotonic() - self._last_arrival if self._last_arrival else 0.0

    def published(self):
        """How many commands the node published while connected, by roscpp's sequence numbers: more
        than were received when its outgoing queue (10) overflowed."""
        with self.lock:
            return 0 if self.first_seq is None else self.last_seq - self.first_seq + 1


class KeyTap(TcprosReader):
    """Subscribes to <name>/teleop_input over TCPROS and keeps every message received, in order:
    (arrival on the monotonic clock, payload bytes), parsed no further than the framing."""

    def __init__(self, master, name, caller_id="/vozevudu_key_tap"):
        super().__init__()
        self.master = master
        self.topic = f"/{name}/teleop_input"
        self.caller_id = caller_id
        self.lock = threading.Lock()
        self.messages = []

    def start(self, node, timeout=15.0):
        return self._read_when_linked(lambda: self._connect(node), self.topic, timeout)

    def _connect(self, node):
        uri = self.master.lookup_node(node)
        if not uri:
            return False
        linked = subscribe(uri, self.caller_id, self.topic, TELEOP_INPUT_MD5, "vozevudu/teleop_input")
        if not linked:
            return False
        self.sock = linked[0]
        return True

    def _run(self):
        pending = b""
        for chunk in received_chunks(self.sock, self._stop, 1 << 16):
            pending += chunk
            now = time.monotonic()
            frames, pending = split_frames(pending)
            with self.lock:
                self.messages.extend((now, body) for body in frames)

    def wait_linked(self, node, timeout=10.0):
        """Waits until the publishing node lists this subscriber among its connections: from then on
        every message it publishes is sent to us."""
        self.master.wait_sending(node, self.topic, self.caller_id, timeout)

    def payloads(self):
        with self.lock:
            return [body for _, body in self.messages]

    def keys(self):
        """The key bytes received so far, in order of arrival."""
        return bytes(teleop_fields(body)[3] for body in self.payloads())

    def stamped_keys(self):
        """(key byte, stamp in ns) of every message received so far, in order of arrival."""
        stamped = []
        for body in self.payloads():
            _, stamp, _, key = teleop_fields(body)
            stamped.append((key, stamp))
        return stamped

    def last_arrival(self):
        """When the newest message arrived, on the monotonic clock."""
        with self.lock:
            return self.messages[-1][0]


def tcp_sockets(local_port, prefix=()):
    """The established TCP sockets with this local port, as ss reports them (prefix runs ss elsewhere,
    e.g. in a network namespace): dicts of recv_q, send_q, peer ("address:port"), cc (the congestion
    control) and sndbuf (the send buffer the kernel allows, its tb)."""
    done = subprocess.run(
        [*prefix, "ss", "-tnimH", "state", "established", f"( sport = :{local_port} )"],
        capture_output=True,
        text=True,
        timeout=20,
    )
    found = []
    for line in done.stdout.splitlines():
        fields = line.split()
        if not line[:1].isspace() and len(fields) >= 4 and fields[0].isdigit():
            found.append({"recv_q": int(fields[0]), "send_q": int(fields[1]), "peer": fields[3], "cc": None, "sndbuf": None})
        elif found:
            sndbuf = re.search(r"skmem:\([^)]*\btb(\d+)", line)
            if sndbuf:
                found[-1]["sndbuf"] = int(sndbuf.group(1))
            cc = re.search(r"\s(reno|cubic|bbr|bbr2|htcp|vegas|westwood|dctcp)(\s|$)", line)
            if cc:
                found[-1]["cc"] = cc.group(1)
    return found


def closed_tcp_connections(port):
    """The TCP connections to or from a port on this machine that ss shows in TIME_WAIT, where a
    connection closed here stays a minute: (local, peer) address pairs."""
    done = subprocess.run(
        ["ss", "-tanH", "state", "time-wait", f"( sport = :{port} or dport = :{port} )"],
        capture_output=True,
        text=True,
        timeout=20,
    )
    return {tuple(line.split()[-2:]) for line in done.stdout.splitlines() if line.strip()}
