"""What the reliability suite and the soak measure on the wire: the command stream's gaps and bytes,
the commands that may ever appear, a plain subscriber's view of the keys, and process memory."""
import os
import pathlib
import pty
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import xmlrpc.client

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "integration"))

import harness  # noqa: E402

# The only commands tavik_teleop may send: header at its defaults, all four set flags true, and the
# speeds of one cursor key's row or zero.
ROWS = {harness.UP, harness.DOWN, harness.RIGHT, harness.LEFT, harness.STOPPED}


def command_bytes(speeds):
    return bytes(16) + bytes([1, 1, 1, 1]) + struct.pack("<4b", *speeds)


ALLOWED_COMMANDS = {command_bytes(speeds) for speeds in ROWS}

CURSOR = {harness.UP: b"\x1b[A", harness.DOWN: b"\x1b[B", harness.RIGHT: b"\x1b[C", harness.LEFT: b"\x1b[D"}
HOLD_REPEAT = 0.03  # a held key repeats about 30 times a second
HOLD_LIMIT = 60.0

# (test, label, value) for the table printed at the end of the run.
FIGURES = []


class CommandStream(harness.CommandReader):
    """The command reader, with the check that every command seen is one tavik_teleop may send."""

    def __init__(self, master, topic, node, caller_id="/vozevudu_command_stream", uri=None):
        super().__init__(master, topic, node, caller_id, uri)

    def unexpected_commands(self):
        """Commands seen that are not one of the allowed ones (the history holds every distinct run),
        each without the sequence number roscpp writes into its header."""
        seen = (bytes(4) + change[2][4:] for change in self.snapshot()[2])
        return [command for command in seen if command not in ALLOWED_COMMANDS]


class KeyTap(harness.TcprosReader):
    """Subscribes to <name>/teleop_input over TCPROS and keeps every message received, in order.

    It does not parse beyond the framing: each entry is (arrival time, payload bytes).
    """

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
        linked = harness.tcpros_subscribe(
            uri, self.caller_id, self.topic, harness.TELEOP_INPUT_MD5, "vozevudu/teleop_input"
        )
        if not linked:
            return False
        self.sock = linked[0]
        return True

    def _run(self):
        pending = b""
        for chunk in harness.received_chunks(self.sock, self._stop, 1 << 16):
            pending += chunk
            now = time.monotonic()
            with self.lock:
                while len(pending) >= 4:
                    (size,) = struct.unpack_from("<I", pending)
                    if len(pending) < 4 + size:
                        break
                    self.messages.append((now, pending[4 : 4 + size]))
                    pending = pending[4 + size :]

    def wait_linked(self, node, timeout=10.0):
        """Waits until the publishing node lists this subscriber among its connections: from then on
        every message it publishes is sent to us."""

        def linked():
            uri = self.master.lookup_node(node)
            _, _, info = xmlrpc.client.ServerProxy(uri).getBusInfo(self.caller_id)
            return any(c[1] == self.caller_id and c[4] == self.topic for c in info)

        harness.wait_for(linked, timeout, f"{node} to list {self.caller_id}", interval=0.02)

    def keys(self):
        """The key bytes received so far, in order of arrival."""
        with self.lock:
            return bytes(body[16 + struct.unpack_from("<I", body, 12)[0]] for _, body in self.messages)

    def payloads(self):
        with self.lock:
            return [body for _, body in self.messages]


class RawPublisher(harness.RawPublisher):
    """A raw publisher that counts the payload bytes it sends."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.bytes_out = 0

    def send(self, payload):
        self.bytes_out += len(payload)
        super().send(payload)


class TerminalKeyboard:
    """tavik_teleop_userinput on a fresh pty that is its controlling terminal, as in a terminal
    window: the line discipline's signal characters reach it. setsid -c makes the pty controlling
    without a fork, so the node keeps the process id it was started with."""

    def __init__(self, master, name):
        self.pty_master, self.pty_slave = pty.openpty()
        self.cooked = termios.tcgetattr(self.pty_master)
        self.dir = tempfile.mkdtemp(prefix="vozevudu-terminal-")
        self.out_path = os.path.join(self.dir, "output")
        with open(self.out_path, "wb") as out:
            self.proc = subprocess.Popen(
                ["setsid", "-c", str(harness.BIN / "tavik_teleop_userinput"), name],
                env=master.env,
                stdin=self.pty_slave,
                stdout=out,
                stderr=subprocess.STDOUT,
            )
        harness.wait_for(lambda: self.mode()[3] != self.cooked[3], 15, "the node to switch its terminal")

    @property
    def pid(self):
        return self.proc.pid

    def mode(self):
        """The terminal's settings now (the master side reads those of the slave)."""
        return termios.tcgetattr(self.pty_master)

    def write(self, data, timeout=10.0):
        """Writes all of data; the pty takes a few KiB at a time while the node reads."""
        deadline = time.monotonic() + timeout
        view = memoryview(data)
        while view:
            assert time.monotonic() < deadline, "the terminal stopped taking input"
            view = view[os.write(self.pty_master, view) :]

    def output(self):
        return pathlib.Path(self.out_path).read_text(errors="replace")

    def stop(self, sig=signal.SIGINT):
        code = harness.stop_process(self.proc, sig)
        for fd in (self.pty_master, self.pty_slave):
            try:
                os.close(fd)
            except OSError:
                pass
        return code


def line_discipline(data, mode):
    """What a reader of a terminal in mode (tcgetattr's list) receives for the bytes data typed into
    it, with canonical mode off: (bytes delivered, {byte: what the line discipline did with it})."""
    iflag, lflag, cc = mode[0], mode[3], mode[6]

    def char(index):
        value = cc[index]
        value = value[0] if isinstance(value, bytes) else value
        return None if value == 0 else value  # 0 disables the character

    special = {}
    if iflag & termios.IXON:
        special[char(termios.VSTART)] = "IXON start output"
        special[char(termios.VSTOP)] = "IXON stop output"
    if lflag & termios.ISIG:
        special[char(termios.VINTR)] = "ISIG SIGINT"
        special[char(termios.VQUIT)] = "ISIG SIGQUIT"
        special[char(termios.VSUSP)] = "ISIG SIGTSTP"
    special.pop(None, None)
    out = bytearray()
    effects = {}
    for byte in data:
        if byte in special:
            effects[byte] = special[byte]
            continue
        if byte == 0x0D and iflag & termios.IGNCR:
            effects[byte] = "IGNCR dropped"
            continue
        if byte == 0x0D and iflag & termios.ICRNL:
            effects[byte] = "ICRNL read as 0x0A"
            byte = 0x0A
        elif byte == 0x0A and iflag & termios.INLCR:
            effects[byte] = "INLCR read as 0x0D"
            byte = 0x0D
        if iflag & termios.ISTRIP and byte & 0x80:
            effects[byte] = "ISTRIP high bit cleared"
            byte &= 0x7F
        out.append(byte)
    return bytes(out), effects


def bus_info(node_uri):
    """A node's connections, as it reports them: [(peer, direction 'i' or 'o', topic, transport
    info)]. For incoming ones the peer is the publisher's XML-RPC URI; for outgoing ones the
    subscriber's caller id. The transport info names the sockets, so it tells connections apart."""
    _, _, info = xmlrpc.client.ServerProxy(node_uri).getBusInfo("/vozevudu_test")
    return [(c[1], c[2], c[4], c[6] if len(c) > 6 else "") for c in info]


def sending_to(publisher_uri, topic, subscriber):
    """The transport infos of the connections on which the publishing node sends topic to subscriber."""
    return {info for peer, way, name, info in bus_info(publisher_uri) if (peer, way, name) == (subscriber, "o", topic)}


def wait_subscribed(publisher_uri, topic, subscriber, timeout=15.0, besides=frozenset()):
    """Waits until the publishing node sends topic to subscriber (a caller id), on a connection other
    than those in besides. Asked of the publisher: a roscpp subscriber lists a connection as soon as
    it starts to make it, before the publisher will send anything on it."""
    harness.wait_for(
        lambda: sending_to(publisher_uri, topic, subscriber) - set(besides),
        timeout,
        f"{topic} to be sent to {subscriber}",
        interval=0.02,
    )


def resident_kib(pid):
    """The resident memory of a process in KiB (VmRSS), or None once it has gone."""
    try:
        for line in pathlib.Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except (FileNotFoundError, ProcessLookupError):
        return None
    return None


def is_root():
    return os.geteuid() == 0


class HeldKey:
    """Writes a cursor key's bytes to the keyboard node's terminal over and over, as a held key."""

    def __init__(self, keyboard, keys=b"\x1b[A"):
        self._stop = threading.Event()
        self.sent = 0

        def repeat():
            deadline = time.monotonic() + HOLD_LIMIT
            while not self._stop.is_set() and time.monotonic() < deadline:
                keyboard.write(keys)
                self.sent += 1
                self._stop.wait(HOLD_REPEAT)

        self.thread = threading.Thread(target=repeat, daemon=True)
        self.thread.start()

    def release(self):
        self._stop.set()
        self.thread.join(5)
