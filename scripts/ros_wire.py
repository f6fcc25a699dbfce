"""What our Python tools say to a ROS graph: the master's and a node's XML-RPC API, TCPROS (the
connection header, a subscriber's handshake, the length-prefixed frames of messages) and the fields
the status line reads of the messages it receives.

graph.py (make run, make keys) asks the master through it, ros_node.py makes a subscribing node of
it (the status line's), and the tests' support package (test/support/vozevudu_testing) builds its
readers and fixtures on it. It runs from the checkout: nothing installed imports it.
"""
import socket
import struct
import xmlrpc.client

# What a call of the master's or a node's API raises when the other end is gone, refuses or errs.
ERRORS = (OSError, xmlrpc.client.Error)


class MasterClient:
    """The master's API as caller_id asks it. Every call raises one of ERRORS when the master does
    not answer."""

    def __init__(self, uri, caller_id):
        self.uri = uri
        self.caller_id = caller_id

    def api(self):
        return xmlrpc.client.ServerProxy(self.uri)

    def pid(self):
        return self.api().getPid(self.caller_id)[2]

    def system_state(self):
        """[publishers, subscribers, services], each a list of [name, [node, ...]]."""
        code, message, state = self.api().getSystemState(self.caller_id)
        if code != 1:
            raise xmlrpc.client.Fault(code, message)
        return state

    def publishers(self, topic):
        return next((nodes for name, nodes in self.system_state()[0] if name == topic), [])

    def subscribers(self, topic):
        return next((nodes for name, nodes in self.system_state()[1] if name == topic), [])

    def nodes(self):
        """Every node the master lists as a publisher, a subscriber or a service provider."""
        return {node for group in self.system_state() for _, nodes in group for node in nodes}

    def lookup_node(self, name):
        """The XML-RPC address a node registered with, or None when the master knows no such node."""
        code, _, uri = self.api().lookupNode(self.caller_id, name)
        return uri if code == 1 else None

    def param_tree(self):
        """Every parameter the master holds, as one tree of dicts."""
        code, message, tree = self.api().getParam(self.caller_id, "/")
        if code != 1:
            raise xmlrpc.client.Fault(code, message)
        return tree

    def set_param(self, name, value):
        self.api().setParam(self.caller_id, name, value)

    def delete_param(self, name):
        """Deletes a parameter or a namespace of them; one that is not set is no error."""
        self.api().deleteParam(self.caller_id, name)

    def node_pid(self, name):
        """The pid the node gives at its registered address, or None when that does not answer (a
        node killed stays registered)."""
        uri = self.lookup_node(name)
        if not uri:
            return None
        try:
            code, _, pid = xmlrpc.client.ServerProxy(uri).getPid(self.caller_id)
        except ERRORS:
            return None
        return pid if code == 1 else None


def bus_info(node_uri, caller_id):
    """A node's connections, as it reports them: [(peer, direction 'i' or 'o', topic, transport
    info)]. For incoming ones the peer is the publisher's XML-RPC address, for outgoing ones the
    subscriber's caller id; the transport info (roscpp: "TCPROS connection on port P to [address:port
    on socket N]") names the sockets, so it tells connections apart."""
    code, _, info = xmlrpc.client.ServerProxy(node_uri).getBusInfo(caller_id)
    return [(c[1], c[2], c[4], c[6] if len(c) > 6 else "") for c in info] if code == 1 else []


def read_exact(sock, count):
    data = bytearray()
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("connection closed")
        data += chunk
    return bytes(data)


def frame(payload):
    """One TCPROS frame: the length, then the bytes (a message, or a header's fields)."""
    return struct.pack("<I", len(payload)) + payload


def split_frames(data):
    """(the whole frames at the start of data, each without its length; the bytes left over)."""
    frames, offset = [], 0
    while len(data) - offset >= 4:
        (size,) = struct.unpack_from("<I", data, offset)
        if len(data) - offset - 4 < size:
            break
        frames.append(data[offset + 4 : offset + 4 + size])
        offset += 4 + size
    return frames, data[offset:]


def encode_header(fields):
    """A connection header: a frame of frames, one "key=value" each."""
    return frame(b"".join(frame(f"{key}={value}".encode()) for key, value in fields.items()))


def parse_header(blob):
    """The fields of a connection header's body (without its length)."""
    fields = {}
    for field in split_frames(blob)[0]:
        key, _, value = field.decode(errors="replace").partition("=")
        fields[key] = value
    return fields


def read_header(sock):
    """Reads one connection header off sock and returns its fields."""
    (size,) = struct.unpack("<I", read_exact(sock, 4))
    return parse_header(read_exact(sock, size))


def subscribe(node_uri, caller_id, topic, md5sum, msg_type, rcvbuf=None):
    """Asks the node at node_uri for topic over TCPROS and makes the handshake as a subscriber.

    Returns (the socket, with a timeout of 0.2 s; the publisher's header), or None while the node
    does not offer the topic; raises ConnectionError when the publisher refuses the connection.
    """
    code, _, proto = xmlrpc.client.ServerProxy(node_uri).requestTopic(caller_id, topic, [["TCPROS"]])
    if code != 1:
        return None
    sock = socket.create_connection((proto[1], proto[2]), timeout=5)
    try:
        sock.sendall(
            encode_header({"callerid": caller_id, "topic": topic, "md5sum": md5sum, "type": msg_type, "tcp_nodelay": "1"})
        )
        header = read_header(sock)
    except BaseException:
        sock.close()
        raise
    if "error" in header:
        sock.close()
        raise ConnectionError(header["error"])
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.settimeout(0.2)
    return sock, header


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
