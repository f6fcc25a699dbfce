"""tavik_teleop's connections as the kernel sees them: a command connection to a subscriber on this
machine keeps the kernel's send buffer (the bound is for connections to other machines, tested
across an emulated link in test/reliability/test_link.py), and the node asks for its keys without
Nagle."""
import socket
import threading
import xmlrpc.client
import xmlrpc.server

from ros_wire import read_header

from vozevudu_testing.tcpros import tcp_sockets
from vozevudu_testing.waiting import wait_for

# The node asks for 4 KiB on connections to other machines; Linux doubles what is asked.
BOUNDED = 2 * 4096


def teleop_end(reader):
    """The socket tavik_teleop accepted for this reader, as ss reports it."""
    tavik_port = reader.sock.getpeername()[1]
    peer = f"127.0.0.1:{reader.sock.getsockname()[1]}"
    found = [s for s in tcp_sockets(tavik_port) if s["peer"] == peer]
    return found[0] if found else None


def test_a_subscriber_on_this_machine_keeps_the_kernels_send_buffer(teleop):
    # The kernel grows the buffer of a busy connection well past the bound; a bounded one stays at it.
    wait_for(lambda: (teleop_end(teleop.reader) or {}).get("sndbuf", 0) > BOUNDED, 10, "the buffer to grow")
    teleop.reader.wait_more(20000)
    assert teleop_end(teleop.reader)["sndbuf"] > BOUNDED


class FakeKeyPublisher:
    """A publisher of <name>/teleop_input that answers tavik_teleop's requestTopic and keeps the
    TCPROS header the subscriber sends on connecting."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(15)
        tcp_port = self.listener.getsockname()[1]
        self.api = xmlrpc.server.SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False, allow_none=True)
        self.api.register_function(lambda caller, topic, protocols: [1, "", ["TCPROS", "127.0.0.1", tcp_port]], "requestTopic")
        self.uri = f"http://127.0.0.1:{self.api.server_address[1]}/"
        threading.Thread(target=self.api.serve_forever, daemon=True).start()

    def subscriber_header(self):
        conn, _ = self.listener.accept()
        with conn:
            conn.settimeout(10)
            return read_header(conn)

    def close(self):
        self.api.shutdown()
        self.api.server_close()
        self.listener.close()


def test_keys_are_asked_for_without_nagle(teleop, master):
    publisher = FakeKeyPublisher()
    try:
        # The slave API call the master makes when a publisher registers, made here directly.
        node = xmlrpc.client.ServerProxy(master.lookup_node(f"/{teleop.name}_tavik_teleop"))
        topic = f"/{teleop.name}/teleop_input"
        publishers = [master.lookup_node(name) for name in master.publishers(topic)]
        code, _, _ = node.publisherUpdate("/master", topic, [*publishers, publisher.uri])
        assert code == 1
        header = publisher.subscriber_header()
    finally:
        publisher.close()
    assert header["topic"] == topic
    assert header.get("tcp_nodelay") == "1"
