"""Test harness: a private ROS master, the real programs, a reader that keeps up with the command
stream, key and clock publishers. Shared by the integration tests and the reliability suite.

Everything started here is stopped by its process id (its process group), never by name.
"""
import contextlib
import os
import pathlib
import pty
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import time
import xmlrpc.client

REPO = pathlib.Path(__file__).resolve().parents[2]


def _project_workspace():
    """The project's build workspace, where scripts/common.sh puts it (outside the checkout)."""
    done = subprocess.run(
        ["bash", "-c", 'source "$1/scripts/common.sh" && printf %s "${WS}"', "-", str(REPO)],
        capture_output=True,
        text=True,
        check=True,
    )
    return pathlib.Path(done.stdout)


# The devel space the programs run from: the one catkin's test targets name (VOZEVUDU_DEVEL, in any
# workspace that builds this package), else that of VOZEVUDU_WS or the project's workspace.
WS = pathlib.Path(os.environ["VOZEVUDU_WS"]) if os.environ.get("VOZEVUDU_WS") else _project_workspace()
DEVEL = pathlib.Path(os.environ.get("VOZEVUDU_DEVEL") or WS / "devel")
BIN = DEVEL / "lib" / "vozevudu"


def program(package, name):
    """A program of a package: in DEVEL, else in the workspaces of CMAKE_PREFIX_PATH, as robot_node
    looks (catkin tools' linked devel spaces keep each package in a prefix of its own)."""
    prefixes = [DEVEL] + [pathlib.Path(p) for p in os.environ.get("CMAKE_PREFIX_PATH", "").split(":") if p]
    for prefix in prefixes:
        path = prefix / "lib" / package / name
        if os.access(path, os.X_OK):
            return path
    return DEVEL / "lib" / package / name

SET_MOTORS_MD5 = "f02654877538da4927e256db9c3d8c6b"
TELEOP_INPUT_MD5 = "8c2b5d4451bdb6c87dcc9c33653ed7e9"
COMMAND_LEN = 24  # every set_motors command tavik_teleop sends: empty frame_id
# The command reader's socket receive buffer. When the reader falls behind (two busy nodes on two
# cores), a small buffer makes tavik_teleop's outgoing queue drop the surplus, so what the reader
# sees stays fresh; a buffer of megabytes held seconds of stale commands.
READER_BUFFER = 64 << 10

UP = (56, 56, 56, 56)
DOWN = (-56, -56, -56, -56)
RIGHT = (56, -56, 56, -56)
LEFT = (-56, 56, -56, 56)
STOPPED = (0, 0, 0, 0)


def wait_for(condition, timeout=10.0, what="condition", interval=0.005):
    """Polls condition() until it returns a true value, or fails after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


@contextlib.contextmanager
def temporary_folders_in(parent=None):
    """Every temporary folder made through tempfile in the block goes in one of its own, removed at
    the end of the block with all that is in it."""
    previous = tempfile.tempdir
    folder = tempfile.mkdtemp(prefix="vozevudu-tests-", dir=parent)
    tempfile.tempdir = folder
    try:
        yield folder
    finally:
        tempfile.tempdir = previous
        shutil.rmtree(folder, ignore_errors=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop_process(proc, sig=signal.SIGINT, timeout=10.0):
    """Stops a process started by Process or Master: its group first by sig, then by SIGKILL."""
    if proc.poll() is None:
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout)
    return proc.returncode


def process_stats():
    """(pid, the fields of /proc/PID/stat after the command name: state, parent, group, session, ...)
    of every process there is."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    yield int(entry), stat.read().rsplit(")", 1)[1].split()
            except (OSError, IndexError):
                continue  # gone since the listing


def process_children(pid):
    """The processes whose parent is pid (those roscore starts in sessions of their own, say)."""
    return [child for child, fields in process_stats() if int(fields[1]) == pid]


class Master:
    """roscore on a free port, with its own ROS_HOME."""

    def __init__(self, port=None):
        self.port = port or free_port()
        self.home = tempfile.mkdtemp(prefix="vozevudu-ros-home-")
        self.uri = f"http://127.0.0.1:{self.port}/"
        self.env = dict(os.environ)
        self.env.update(
            ROS_MASTER_URI=self.uri,
            ROS_IP="127.0.0.1",
            ROS_HOME=self.home,
            ROSCONSOLE_STDOUT_LINE_BUFFERED="1",
            PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""),
        )
        self.env.pop("ROS_HOSTNAME", None)
        self.proc = None

    def start(self):
        log = open(os.path.join(self.home, "roscore.log"), "wb")
        self.proc = subprocess.Popen(
            ["roscore", "-p", str(self.port)],
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
        wait_for(self.answers, 30, "the master to answer")
        return self

    def answers(self):
        try:
            self.api().getSystemState("/vozevudu_test")
            return True
        except OSError:
            return False

    def stop(self):
        if self.proc:
            # roscore starts its children in sessions of their own: when roscore is slow to stop and is
            # killed, a rosmaster left behind would go on answering on the port.
            children = process_children(self.proc.pid) if self.proc.poll() is None else []
            stop_process(self.proc)
            for pid in children:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass

    def api(self):
        return xmlrpc.client.ServerProxy(self.uri)

    def system_state(self):
        code, _, state = self.api().getSystemState("/vozevudu_test")
        assert code == 1
        return state

    def publishers(self, topic):
        return next((nodes for name, nodes in self.system_state()[0] if name == topic), [])

    def subscribers(self, topic):
        return next((nodes for name, nodes in self.system_state()[1] if name == topic), [])

    def nodes(self):
        names = set()
        for group in self.system_state():
            for _, nodes in group:
                names.update(nodes)
        return names

    def lookup_node(self, name):
        code, _, uri = self.api().lookupNode("/vozevudu_test", name)
        return uri if code == 1 else None

    def node_api(self, name):
        uri = self.lookup_node(name)
        return xmlrpc.client.ServerProxy(uri) if uri else None

    def bus_peers(self, name):
        """(peer caller id, topic) for each topic connection the node reports through getBusInfo."""
        try:
            api = self.node_api(name)
            if api is None:
                return []
            code, _, info = api.getBusInfo("/vozevudu_test")
        except (OSError, xmlrpc.client.Error):
            return []
        return [(entry[1], entry[4]) for entry in info] if code == 1 else []

    def set_param(self, name, value):
        self.api().setParam("/vozevudu_test", name, value)

    def delete_param(self, name):
        try:
            self.api().deleteParam("/vozevudu_test", name)
        except xmlrpc.client.Fault:
            pass


class DeafMaster:
    """A port that takes connections as a master would but never answers. A program pointed at it
    that connects has tried to join a ROS graph; one that never connects cannot be on any graph."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.setblocking(False)
        self.env = {"ROS_MASTER_URI": f"http://127.0.0.1:{self.sock.getsockname()[1]}/"}

    def contacted(self):
        try:
            conn, _ = self.sock.accept()
        except BlockingIOError:
            return False
        conn.close()
        return True

    def close(self):
        self.sock.close()


class Process:
    """One of the programs, started with its arguments under the master's environment.

    With tty=True its standard input is a fresh pty whose master side the test writes keys to
    (tty_setup, if given, is called with the pty's fd to change its settings before the start);
    standard output and standard error go to files the test can read. With ctty=True as well the
    pty becomes the controlling terminal of the program's session, as in a terminal window: the
    interrupt character written to it (Ctrl-C) raises SIGINT in the program.
    """

    def __init__(self, master, program, *args, tty=False, ctty=False, tty_setup=None, stdin=None, env=None):
        self.master = master
        self.tty = tty
        self.pty_master = self.pty_slave = None
        self.initial_settings = None  # the pty's settings as the program found them
        self.dir = tempfile.mkdtemp(prefix=f"vozevudu-{program}-")
        self.out_path = os.path.join(self.dir, "stdout")
        self.err_path = os.path.join(self.dir, "stderr")
        if tty:
            self.pty_master, self.pty_slave = pty.openpty()
            if tty_setup:
                tty_setup(self.pty_slave)
            self.initial_settings = terminal_settings(self.pty_slave)
            stdin = self.pty_slave
        run_env = dict(master.env if master else os.environ)
        run_env.update(env or {})
        command = [str(BIN / program), *args]
        if ctty:
            assert tty, "a controlling terminal needs tty=True"
            # setsid(1) starts the session in the same process (not a group leader, so it does not
            # fork), makes standard input its controlling terminal and runs the program.
            command = ["setsid", "--ctty", *command]
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                command,
                env=run_env,
                stdin=stdin if stdin is not None else subprocess.DEVNULL,
                stdout=out,
                stderr=err,
                start_new_session=not ctty,
            )

    @property
    def pid(self):
        return self.proc.pid

    def terminal_settings(self):
        """The settings of the pty as the program sees them (see terminal_settings)."""
        return terminal_settings(self.pty_slave)

    def write(self, data):
        os.write(self.pty_master, data)

    def stdout(self):
        return pathlib.Path(self.out_path).read_text(errors="replace")

    def stderr(self):
        return pathlib.Path(self.err_path).read_text(errors="replace")

    def wait(self, timeout=10.0):
        return self.proc.wait(timeout)

    def send_signal(self, sig):
        os.kill(self.proc.pid, sig)

    def stop(self, sig=signal.SIGINT):
        code = stop_process(self.proc, sig)
        close_quietly(self.pty_master, self.pty_slave)
        self.pty_master = self.pty_slave = None
        return code


def close_quietly(*fds):
    """Closes the file descriptors that are open; None and already closed ones are passed over."""
    for fd in fds:
        if fd is not None:
            try:
                os.close(fd)
            except OSError:
                pass


def terminal_settings(fd):
    """termios.tcgetattr of fd with every control character as an int, so that settings taken in
    canonical and non-canonical mode compare field by field."""
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(fd)
    return [iflag, oflag, cflag, lflag, ispeed, ospeed, [c if isinstance(c, int) else ord(c) for c in cc]]


def run_program(program, *args, master=None, timeout=20.0, env=None):
    """Runs a program to its end; returns (status, stdout, stderr). env adds to the environment."""
    env = {**(master.env if master else os.environ), **(env or {})}
    done = subprocess.run(
        [str(BIN / program), *args],
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=timeout,
    )
    return done.returncode, done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")


def _read_exact(sock, count):
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("connection closed")
        data += chunk
    return bytes(data)


def tcpros_header(fields):
    body = b"".join(struct.pack("<I", len(f"{k}={v}")) + f"{k}={v}".encode() for k, v in fields.items())
    return struct.pack("<I", len(body)) + body


def parse_tcpros_header(blob):
    fields, offset = {}, 0
    while offset < len(blob):
        (size,) = struct.unpack_from("<I", blob, offset)
        key, _, value = blob[offset + 4 : offset + 4 + size].decode(errors="replace").partition("=")
        fields[key] = value
        offset += 4 + size
    return fields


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


def tcpros_subscribe(node_uri, caller_id, topic, md5sum, msg_type, rcvbuf=None):
    """Asks the node at node_uri for topic over TCPROS and makes the handshake as a subscriber.

    Returns (socket, the publisher's header), or None while the node does not offer the topic;
    raises ConnectionError when the publisher refuses the connection.
    """
    code, _, proto = xmlrpc.client.ServerProxy(node_uri).requestTopic(caller_id, topic, [["TCPROS"]])
    if code != 1:
        return None
    sock = socket.create_connection((proto[1], proto[2]), timeout=5)
    sock.sendall(
        tcpros_header({"callerid": caller_id, "topic": topic, "md5sum": md5sum, "type": msg_type, "tcp_nodelay": "1"})
    )
    (size,) = struct.unpack("<I", _read_exact(sock, 4))
    header = parse_tcpros_header(_read_exact(sock, size))
    if "error" in header:
        sock.close()
        raise ConnectionError(header["error"])
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(0.2)
    return sock, header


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
            except (OSError, ConnectionError, xmlrpc.client.Error):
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
        linked = tcpros_subscribe(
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

    def reset_gap(self):
        with self.lock:
            self.max_gap = 0.0
            self._last_arrival = time.monotonic()

    def gap(self):
        """The longest pause so far, counting the one still running since the last arrival."""
        with self.lock:
            running = time.monotonic() - self._last_arrival if self._last_arrival else 0.0
            return max(self.max_gap, running)

    def published(self):
        """How many commands the node published while connected, by roscpp's sequence numbers: more
        than were received when its outgoing queue (10) overflowed."""
        with self.lock:
            return 0 if self.first_seq is None else self.last_seq - self.first_seq + 1


_rospy_master = None


def ros_client(master):
    """rospy in the test process, for publishing keys and the clock. Once per process."""
    global _rospy_master
    if _rospy_master is None:
        os.environ.update({k: master.env[k] for k in ("ROS_MASTER_URI", "ROS_IP", "ROS_HOME")})
        import rospy

        rospy.init_node("vozevudu_test", anonymous=True, disable_signals=True, disable_rosout=True)
        _rospy_master = master.uri
    assert _rospy_master == master.uri, "rospy is bound to one master per process"
    import rospy

    return rospy


class SimClock:
    """Publishes /clock: the time the test set, repeated every few milliseconds so that a node that
    subscribes late still gets it. Time moves only when the test sets it."""

    def __init__(self, master, start=1000.0):
        rospy = ros_client(master)
        from rosgraph_msgs.msg import Clock

        self._clock_type = Clock
        self._rospy = rospy
        self.pub = rospy.Publisher("/clock", Clock, queue_size=10)
        self.now = start
        self._stop = threading.Event()
        self._lock = threading.Lock()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def stamp(self, t=None):
        return self._rospy.Time.from_sec(self.now if t is None else t)

    def set(self, t):
        with self._lock:
            self.now = t
            self.pub.publish(self._clock_type(clock=self.stamp(t)))

    def _run(self):
        while not self._stop.wait(0.005):
            with self._lock:
                self.pub.publish(self._clock_type(clock=self.stamp()))

    def stop(self):
        self._stop.set()
        self.thread.join(2)
        self.pub.unregister()


class KeyPublisher:
    """Publishes vozevudu/teleop_input messages to <name>/teleop_input as the keyboard node would."""

    def __init__(self, master, name):
        rospy = ros_client(master)
        from vozevudu.msg import teleop_input

        self._type = teleop_input
        self._rospy = rospy
        self.pub = rospy.Publisher(f"/{name}/teleop_input", teleop_input, queue_size=100)

    def wait_connected(self, count=1, timeout=10.0):
        wait_for(lambda: self.pub.get_num_connections() >= count, timeout, "the key subscription")

    def send(self, key, stamp):
        """key: an int byte value or a one-character bytes/str; stamp: a rospy.Time."""
        if isinstance(key, (bytes, str)):
            key = ord(key)
        msg = self._type()
        msg.last_key = key
        msg.header.stamp = stamp
        self.pub.publish(msg)

    def stop(self):
        self.pub.unregister()


class KeyListener:
    """Subscribes to <name>/teleop_input with rospy and keeps every message it gets, in order."""

    def __init__(self, master, name):
        rospy = ros_client(master)
        from vozevudu.msg import teleop_input

        self.master = master
        self.topic = f"/{name}/teleop_input"
        self.node = f"/{name}_tavik_teleop_userinput"
        self.caller_id = rospy.get_name()
        self.lock = threading.Lock()
        self.messages = []  # (key byte, stamp in ns, frame_id)
        self.sub = rospy.Subscriber(self.topic, teleop_input, self._received)

    def _received(self, msg):
        with self.lock:
            self.messages.append((msg.last_key, msg.header.stamp.to_nsec(), msg.header.frame_id))

    def connections(self):
        return self.sub.get_num_connections()

    def wait_connected(self, timeout=10.0):
        """Waits until the keyboard node itself reports the connection: rospy counts a connection
        before its handshake, and what the node publishes before the handshake reaches nobody."""
        wait_for(
            lambda: (self.caller_id, self.topic) in self.master.bus_peers(self.node),
            timeout,
            f"{self.node} to report a connection to {self.caller_id}",
            interval=0.02,
        )

    def wait_disconnected(self, timeout=10.0):
        """Once the publisher has gone and its connection is closed, every message it sent is in."""
        wait_for(lambda: self.connections() == 0, timeout, "the keyboard node's connection to close")

    def keys(self):
        with self.lock:
            return bytes(key for key, _, _ in self.messages)

    def wait_keys(self, count, timeout=10.0):
        wait_for(lambda: len(self.keys()) >= count, timeout, f"{count} key messages")
        with self.lock:
            return list(self.messages)

    def stop(self):
        self.sub.unregister()


class RawPublisher:
    """Publishes raw payloads on a topic under any type and checksum (for malformed input)."""

    def __init__(self, master, topic, md5sum=TELEOP_INPUT_MD5, msg_type="vozevudu/teleop_input"):
        rospy = ros_client(master)
        import genpy

        class Raw(genpy.Message):  # rospy publishes only genpy messages
            _type = msg_type
            _md5sum = md5sum
            _full_text = ""
            _has_header = False
            _slot_types = []
            __slots__ = ["payload"]

            def __init__(self, payload=b""):
                self.payload = payload

            def serialize(self, buff):
                buff.write(self.payload)

        self._raw = Raw
        self.pub = rospy.Publisher(topic, Raw, queue_size=1000)

    def wait_connected(self, count=1, timeout=10.0):
        wait_for(lambda: self.pub.get_num_connections() >= count, timeout, "a subscriber")

    def send(self, payload):
        self.pub.publish(self._raw(payload))

    def stop(self):
        self.pub.unregister()


def teleop_payload(key, sec=0, nsec=0, frame_id=b"", seq=0):
    """The wire bytes of one vozevudu/teleop_input message."""
    return struct.pack("<IIII", seq, sec, nsec, len(frame_id)) + frame_id + bytes([key])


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
