"""scripts/ros_wire.py, the product's module for the ROS wire, without a master: a subscriber's
handshake against publishers of the test's own that answer wrongly, and frames that arrive in
pieces."""
import socket
import threading
import xmlrpc.server

import pytest
from ros_wire import encode_header, frame, read_header, split_frames, subscribe

# A definition with a constant: a field's value may hold "=" itself.
PUBLISHER_HEADER = {"callerid": "/pub", "topic": "/t", "md5sum": "*", "type": "x/y", "message_definition": "int8 UP=1\n"}


class FakePublisher:
    """A node's XML-RPC API that answers requestTopic with code, and a TCPROS port that reads the
    subscriber's header, then sends reply and closes."""

    def __init__(self, code, reply):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(10)
        port = self.listener.getsockname()[1]
        self.api = xmlrpc.server.SimpleXMLRPCServer(("127.0.0.1", 0), logRequests=False)
        self.api.register_function(lambda caller, topic, protocols: [code, "", ["TCPROS", "127.0.0.1", port]], "requestTopic")
        self.uri = f"http://127.0.0.1:{self.api.server_address[1]}/"
        self.subscriber_header = None
        self.threads = [threading.Thread(target=self.api.serve_forever), threading.Thread(target=self._serve, args=(reply,))]
        for thread in self.threads:
            thread.start()

    def _serve(self, reply):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(10)
            self.subscriber_header = read_header(conn)
            conn.sendall(reply)

    def close(self):
        self.api.shutdown()
        self.api.server_close()
        try:
            self.listener.shutdown(socket.SHUT_RDWR)  # wakes an accept that no subscriber came to
        except OSError:
            pass
        self.listener.close()
        for thread in self.threads:
            thread.join(10)


@pytest.mark.parametrize(
    "code, reply, outcome",
    [
        (1, encode_header(PUBLISHER_HEADER), "linked"),
        (1, encode_header({"error": "topic types do not match"}), "topic types do not match"),
        (1, encode_header(PUBLISHER_HEADER)[:-3], "connection closed"),  # the header cut short
        (1, b"", "connection closed"),
        (0, b"", None),  # the node does not offer the topic
    ],
    ids=["linked", "refused", "truncated", "silent close", "not offered"],
)
def test_a_subscriber_handshake_links_or_says_why_not(code, reply, outcome):
    publisher = FakePublisher(code, reply)
    try:
        if outcome is None:
            assert subscribe(publisher.uri, "/sub", "/t", "*", "x/y") is None
        elif outcome == "linked":
            sock, header = subscribe(publisher.uri, "/sub", "/t", "abc", "x/y", rcvbuf=4096)
            sock.close()
            assert header == PUBLISHER_HEADER
            expected = {"callerid": "/sub", "topic": "/t", "md5sum": "abc", "type": "x/y", "tcp_nodelay": "1"}
            assert publisher.subscriber_header == expected
        else:
            with pytest.raises(ConnectionError, match=outcome):
                subscribe(publisher.uri, "/sub", "/t", "*", "x/y")
    finally:
        publisher.close()


def test_frames_split_anywhere_come_out_whole_and_in_order():
    messages = [b"", b"a", b"key=value=with=signs", bytes(range(256))]
    stream = b"".join(frame(m) for m in messages)
    for cut in range(len(stream) + 1):
        first, rest = split_frames(stream[:cut])
        second, left = split_frames(rest + stream[cut:])
        assert first + second == messages, cut
        assert left == b""
