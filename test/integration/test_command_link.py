"""tavik_teleop's connections as the kernel sees them: every command connection, also one made
later, has a small send buffer (so little can wait in it across a slow link), and the node asks
for its keys without Nagle."""
import socket
import struct
import threading
import xmlrpc.client
import xmlrpc.server

import harness

# The node asks for 4 KiB; Linux doubles what is asked for its bookkeeping.
BOUNDED = 2 * 4096


def teleop_end(reader):
    """The socket tavik_teleop accepted for this reader, as ss reports it."""
    tavik_port = reader.sock.getpeername()[1]
    peer = f"127.0.0.1:{reader.sock.getsockname()[1]}"
    found = [s for s in harness.tcp_sockets(tavik_port) if s["peer"] == peer]
    return found[0] if found else None


def test_every_command_connection_gets_a_small_send_buffer(teleop, master):
    first = teleop.reader
    harness.wait_for(lambda: (teleop_end(first) or {}).get("sndbuf") == BOUNDED, 10, "the first connection bounded")
    later = harness.CommandReader(
        master, f"{teleop.name}/set_motors", node=f"/{teleop.name}_tavik_teleop", caller_id="/vozevudu_later_reader"
    ).start()
    try:
        harness.wait_for(lambda: (teleop_end(later) or {}).get("sndbuf") == BOUNDED, 10, "the later connection bounded")
        # The reader's own end keeps what the kernel chose: the bound is tavik_teleop's, per connection.
        own = [s for s in harness.tcp_sockets(later.sock.getsockname()[1]) if s["sndbuf"]]
        assert own and own[0]["sndbuf"] > BOUNDED
        assert teleop_end(first)["sndbuf"] == BOUNDED
        later.wait_more(20000)
        first.wait_more(20000)
    finally:
        later.stop()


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
            (size,) = struct.unpack("<I", harness._read_exact(conn, 4))
            return harness.parse_tcpros_header(harness._read_exact(conn, size))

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
