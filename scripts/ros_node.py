"""A node of the graph that only subscribes, made on ros_wire: registered with the master as a
subscriber of its topics, connected to each publisher the master names (registerSubscriber, then
publisherUpdate) over TCPROS, and answering the XML-RPC API every node answers, so that the master,
roswtf and rosnode see what it reads. The status line of make run and make keys is one.

Each message reaches its topic's handler on the thread that reads its publisher, as (payload, the
time.monotonic() it arrived); the handlers take node.lock themselves. After each batch, and when the
node is told to shut down, a byte goes to wake_w, so that a loop can select on wake_r.
"""
import fcntl
import os
import socket
import struct
import threading
import time
import xmlrpc.server

import ros_wire


class Subscription:
    """One topic the node subscribes to, each publisher read on a thread of its own until the
    connection closes."""

    def __init__(self, node, topic, msg_type, on_message):
        self.node = node
        self.topic = topic
        self.msg_type = msg_type
        self.on_message = on_message
        self.publishers = set()  # XML-RPC addresses, as the master gave them last
        self.linked = {}  # publisher address: the thread reading it

    def update(self, publishers):
        with self.node.lock:
            self.publishers = set(publishers)
            for uri in self.publishers - set(self.linked):
                self.linked[uri] = threading.Thread(target=self.read, args=(uri,), daemon=True)
                self.linked[uri].start()

    def read(self, uri):
        node = self.node
        fault = f"reading {self.topic} from {uri}"
        try:
            while not node.stopping.is_set():
                with node.lock:
                    if uri not in self.publishers:
                        return
                try:
                    link = ros_wire.subscribe(uri, node.caller_id, self.topic, "*", self.msg_type)
                    if link:
                        self.drain(link[0])
                    node.fault(fault, None)
                except (ConnectionError, *ros_wire.ERRORS):
                    pass
                except Exception as error:  # shown as the status unknown, and tried again
                    node.fault(fault, error)
                # Gone, or not offering the topic yet: the master's next word decides.
                node.stopping.wait(node.period)
        finally:
            with node.lock:
                del self.linked[uri]

    def drain(self, sock):
        pending = b""
        try:
            while not self.node.stopping.is_set():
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
                self.node.wake()
        except OSError:
            pass
        finally:
            sock.close()


class SubscriberNode:
    """The node caller_id on the graph of the master at master_uri. subscribe() its topics, then
    start(); register() (again after the master has been away) and stop() at the end, which leaves
    no subscription of its own on the master. period: how long a reader waits before it asks a
    publisher again."""

    def __init__(self, caller_id, master_uri, period):
        self.caller_id = caller_id
        self.master = ros_wire.MasterClient(master_uri, caller_id)
        self.period = period
        self.lock = threading.RLock()
        self.stopping = threading.Event()
        self.registering = threading.Lock()  # a registration and the unregistration at the end
        self.registered = set()  # the topics the master has this node's subscription of
        self.subscriptions = []
        self.wake_r, self.wake_w = os.pipe()
        for fd in (self.wake_r, self.wake_w):
            fcntl.fcntl(fd, fcntl.F_SETFL, os.O_NONBLOCK)
        self.api = self.node_api()

    def subscribe(self, topic, msg_type, on_message):
        self.subscriptions.append(Subscription(self, topic, msg_type, on_message))

    def wake(self):
        try:
            os.write(self.wake_w, b"x")
        except BlockingIOError:
            pass

    def fault(self, what, error):
        """Notes that a thread's work failed (error), or went well again (None); a node that shows
        it says so here."""

    def register(self):
        """Registers the subscriptions with the master; True once done. Never once the node stops:
        the unregistration waits for a registration under way."""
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

    def serve(self):
        try:
            self.api.serve_forever()
        except Exception as error:  # the master and the publishers can no longer reach this node
            self.fault("answering the node's API", error)

    def start(self):
        threading.Thread(target=self.serve, daemon=True).start()

    def stop(self):
        self.stopping.set()
        self.unregister()

    def node_api(self):
        """The XML-RPC server of the node's API, on a port of its own where ROS_IP or ROS_HOSTNAME
        says (the master and the publishers call it); its address is in .uri."""
        host = os.environ.get("ROS_IP") or os.environ.get("ROS_HOSTNAME") or socket.gethostname()
        server = xmlrpc.server.SimpleXMLRPCServer(
            (os.environ.get("ROS_IP", ""), 0), logRequests=False, allow_none=True, bind_and_activate=True
        )
        server.uri = f"http://{host}:{server.server_address[1]}/"

        def topics():
            return {sub.topic: sub for sub in self.subscriptions}

        def bus_info(caller_id):
            with self.lock:
                return [1, "", [
                    [index, uri, "i", "TCPROS", topic, True, ""]
                    for index, (topic, uri) in enumerate((t, u) for t, sub in topics().items() for u in sub.linked)
                ]]

        def publisher_update(caller_id, topic, publishers):
            if topic in topics():
                topics()[topic].update(publishers)
            return [1, "", 0]

        def shutdown(caller_id, reason=""):
            self.stopping.set()
            self.wake()
            return [1, "", 0]

        answers = {
            "getBusInfo": bus_info,
            "getBusStats": lambda caller_id: [1, "", [[], [], []]],
            "getMasterUri": lambda caller_id: [1, "", self.master.uri],
            "getPid": lambda caller_id: [1, "", os.getpid()],
            "getSubscriptions": lambda caller_id: [1, "", [[t, sub.msg_type] for t, sub in topics().items()]],
            "getPublications": lambda caller_id: [1, "", []],
            "paramUpdate": lambda caller_id, key, value: [1, "", 0],
            "publisherUpdate": publisher_update,
            "requestTopic": lambda caller_id, topic, protocols: [-1, f"{self.caller_id} publishes nothing", []],
            "shutdown": shutdown,
        }
        for method, answer in answers.items():
            server.register_function(answer, method)
        return server
