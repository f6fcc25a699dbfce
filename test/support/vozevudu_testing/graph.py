"""The ROS graph of a test: private masters, what nodes report of their connections, the test
process's own rospy node (the simulated clock, key publishers and listeners, raw publishers) and
key publishers run as processes of their own."""
import os
import pathlib
import queue
import signal
import socket
import socketserver
import subprocess
import tempfile
import threading
import time
import xmlrpc.client
import xmlrpc.server

import ros_wire

from .messages import TELEOP_INPUT_MD5
from .processes import Process, installed, process_children, signal_all
from .waiting import wait_for
from .workspace import with_support_on_path

CALLER_ID = "/vozevudu_test"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def sending_to(publisher_uri, topic, subscriber):
    """The transport infos of the connections on which the publishing node sends topic to subscriber."""
    connections = ros_wire.bus_info(publisher_uri, CALLER_ID)
    return {info for peer, way, name, info in connections if (peer, way, name) == (subscriber, "o", topic)}


def wait_subscribed(publisher_uri, topic, subscriber, timeout=15.0, besides=frozenset()):
    """Waits until the publishing node sends topic to subscriber (a caller id), on a connection other
    than those in besides. Asked of the publisher: a roscpp subscriber lists a connection as soon as
    it starts to make it, before the publisher will send anything on it."""
    wait_for(
        lambda: sending_to(publisher_uri, topic, subscriber) - set(besides),
        timeout,
        f"{topic} to be sent to {subscriber}",
        interval=0.02,
    )


class Master(ros_wire.MasterClient):
    """roscore on a free port, with its own ROS_HOME; env is the environment of programs on its graph,
    and process_prefix (ip netns exec NS) where they run, when elsewhere. With log_calls=True its log
    names every call of its API, for calls(). Its API is asked as the test (ros_wire.MasterClient)."""

    def __init__(self, port=None, log_calls=False):
        self.port = port or free_port()
        super().__init__(f"http://127.0.0.1:{self.port}/", CALLER_ID)
        self.log_calls = log_calls
        self.process_prefix = ()
        self.home = tempfile.mkdtemp(prefix="vozevudu-ros-home-")
        self.env = dict(os.environ)
        self.env.update(
            ROS_MASTER_URI=self.uri,
            ROS_IP="127.0.0.1",
            ROS_HOME=self.home,
            ROSCONSOLE_STDOUT_LINE_BUFFERED="1",
            PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""),
        )
        self.env.pop("ROS_HOSTNAME", None)
        self.process = None

    @property
    def proc(self):
        return self.process.proc if self.process else None

    def start(self):
        logging = ["--master-logger-level=debug"] if self.log_calls else []
        self.process = Process(self, installed("roscore"), "-p", self.port, *logging)
        try:
            wait_for(self.answers, 30, "the master to answer")
        except BaseException:
            self.stop()  # the caller gets no master to stop
            raise
        return self

    def calls(self, method, caller_id):
        """How many times caller_id has called method of this master (with log_calls=True), in every
        run of it so far."""
        needle = f"{method}('{caller_id}', "
        lines = [line for log in pathlib.Path(self.home).glob("log/*/master.log") for line in log.read_text().splitlines()]
        return sum(1 for line in lines if needle in line and ") returns " not in line)

    def answers(self):
        try:
            self.system_state()
            return True
        except ros_wire.ERRORS:
            return False

    def stop(self):
        if self.process:
            # roscore starts its children in sessions of their own: when roscore is slow to stop and is
            # killed, a rosmaster left behind would go on answering on the port.
            children = process_children(self.process.pid) if self.proc.poll() is None else []
            self.process.stop()
            signal_all(children, signal.SIGKILL)

    def node_api(self, name):
        uri = self.lookup_node(name)
        return xmlrpc.client.ServerProxy(uri) if uri else None

    def wait_sending(self, publisher, topic, subscriber, timeout=15.0):
        """wait_subscribed for the node named publisher, once it has registered: from then on every
        message it publishes on topic is sent to subscriber (a caller id)."""
        uri = wait_for(lambda: self.lookup_node(publisher), timeout, f"{publisher} to register")
        wait_subscribed(uri, topic, subscriber, timeout)


class SlowMaster:
    """The API of master behind a proxy of this test's that holds each call of a method named in
    delays back that many seconds before it passes it on, as a loaded or distant master answers.
    env is master's with ROS_MASTER_URI the proxy's; begun() lists the calls (method, caller id)
    begun so far, finished() those answered."""

    def __init__(self, master, delays):
        self._begun, self._finished = [], []
        self._lock = threading.Lock()

        class Server(socketserver.ThreadingMixIn, xmlrpc.server.SimpleXMLRPCServer):
            daemon_threads = True

        proxy = self

        class Forward:
            def _dispatch(self, method, params):
                with proxy._lock:
                    proxy._begun.append((method, params[0] if params else None))
                time.sleep(delays.get(method, 0.0))
                try:
                    return getattr(xmlrpc.client.ServerProxy(master.uri, allow_none=True), method)(*params)
                finally:
                    with proxy._lock:
                        proxy._finished.append((method, params[0] if params else None))

        self.server = Server(("127.0.0.1", 0), logRequests=False, allow_none=True)
        self.server.register_instance(Forward())
        self.uri = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.env = dict(master.env, ROS_MASTER_URI=self.uri)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def begun(self):
        with self._lock:
            return list(self._begun)

    def finished(self):
        with self._lock:
            return list(self._finished)

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(10)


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


_rospy_master = None


def ros_client(master):
    """rospy in the test process, for publishing keys and the clock. Once per process."""
    global _rospy_master
    if _rospy_master is None:
        names = ("ROS_MASTER_URI", "ROS_IP", "ROS_HOSTNAME", "ROS_HOME")
        os.environ.update({k: master.env[k] for k in names if k in master.env})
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
    """Publishes vozevudu/teleop_input messages to <name>/teleop_input as the keyboard node would
    (topic="teleop_release": the releases of the cursor keys, where the terminal reports them)."""

    def __init__(self, master, name, topic="teleop_input"):
        rospy = ros_client(master)
        from vozevudu.msg import teleop_input

        self._type = teleop_input
        self._rospy = rospy
        self.pub = rospy.Publisher(f"/{name}/{topic}", teleop_input, queue_size=100)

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

    def send_now(self, key):
        """Sends key stamped with the wall clock now, as the keyboard node stamps it without
        simulated time."""
        self.send(key, self._rospy.Time.from_sec(time.time()))

    def stop(self):
        self.pub.unregister()


class KeyListener:
    """Subscribes to <name>/teleop_input (or <name>/<topic>: teleop_release) with rospy and keeps
    every message it gets, in order."""

    def __init__(self, master, name, topic="teleop_input"):
        rospy = ros_client(master)
        from vozevudu.msg import teleop_input

        self.master = master
        self.topic = f"/{name}/{topic}"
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
        self.master.wait_sending(self.node, self.topic, self.caller_id, timeout)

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
    """Publishes raw payloads on a topic under any type and checksum (for malformed input), and
    counts the payload bytes it sends."""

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
        self.bytes_out = 0

    def wait_connected(self, count=1, timeout=10.0):
        wait_for(lambda: self.pub.get_num_connections() >= count, timeout, "a subscriber")

    def send(self, payload):
        self.bytes_out += len(payload)
        self.pub.publish(self._raw(payload))

    def stop(self):
        self.pub.unregister()


class KeySender:
    """A key publisher in a process of its own (key_sender), whose rospy joins the master of its
    environment: that of where (a Master, or a netns.Host with prefix its `ip netns exec`). It
    stamps each key by the clock of the machine it runs on, as the keyboard node would."""

    def __init__(self, where, name, prefix=(), topic="teleop_input"):
        self.process = Process(
            where,
            "/usr/bin/python3",
            "-m",
            "vozevudu_testing.key_sender",
            name,
            topic,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            env=with_support_on_path(where.env),
            prefix=prefix,
        )
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.proc.stdout:
            self._lines.put(line.strip())

    def _expect(self, word, timeout):
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"key_sender said nothing in {timeout} s; see {self.process.err_path}") from None
        assert line.startswith(word), line
        return line

    def wait_ready(self, timeout=40.0):
        """Waits until tavik_teleop has connected to it."""
        self._expect("ready", timeout)
        return self

    def send(self, key):
        """Sends key (a byte value) stamped now; returns the stamp in seconds."""
        self.process.proc.stdin.write(f"{key}\n")
        self.process.proc.stdin.flush()
        return float(self._expect("sent", 10).split()[1])

    def stop(self):
        """Ends it by the end of its input, or by a signal when it does not end in time."""
        self.process.close_input()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            pass
        return self.process.stop()
