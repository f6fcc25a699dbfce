"""Reads NAME/set_motors from NAME_tavik_teleop straight off its TCPROS connection, so that `make run`
tells what the robot was last commanded from what it received itself, not from what it expects.

Usage: /usr/bin/python3 command_watch.py NAME. Prints "linked" once connected, then, when the stream ends (tavik_teleop
has gone) or on SIGTERM, one line with the last command received: "zero" for zero speed with all four
motors set, "fl,fr,bl,br" for another, or "none". ROS_MASTER_URI names the master.
"""
import os
import signal
import socket
import struct
import sys
import time
import xmlrpc.client

CALLER = "/vozevudu_run_command_watch"
MD5 = "f02654877538da4927e256db9c3d8c6b"
ZERO = bytes([1, 1, 1, 1, 0, 0, 0, 0])  # the four set flags and four speeds at the end of a command


def field_block(fields):
    body = b"".join(struct.pack("<I", len(f"{k}={v}")) + f"{k}={v}".encode() for k, v in fields.items())
    return struct.pack("<I", len(body)) + body


def read_exact(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise ConnectionError("closed during the handshake")
        data += chunk
    return data


def connect(name, timeout):
    """A TCPROS connection to the node's set_motors, once the node offers it."""
    master = xmlrpc.client.ServerProxy(os.environ["ROS_MASTER_URI"])
    topic, node = f"/{name}/set_motors", f"/{name}_tavik_teleop"
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            code, _, uri = master.lookupNode(CALLER, node)
            if code == 1:
                code, _, proto = xmlrpc.client.ServerProxy(uri).requestTopic(CALLER, topic, [["TCPROS"]])
                if code == 1:
                    sock = socket.create_connection((proto[1], proto[2]), timeout=5)
                    # A small buffer keeps what waits here fresh: the publisher drops the surplus.
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 10)
                    sock.sendall(
                        field_block(
                            {"callerid": CALLER, "topic": topic, "md5sum": MD5, "type": "motors/set_motors"}
                        )
                    )
                    (size,) = struct.unpack("<I", read_exact(sock, 4))
                    if b"error=" not in read_exact(sock, size):
                        return sock
                    sock.close()
        except (OSError, ConnectionError, xmlrpc.client.Error):
            pass
        time.sleep(0.1)
    return None


def describe(command):
    if command is None:
        return "none"
    if command[-8:] == ZERO:
        return "zero"
    return ",".join(str(s) for s in struct.unpack("<4b", command[-4:]))


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(True))
    sock = connect(sys.argv[1], 30)
    if sock is None:
        print("none", flush=True)
        return 1
    print("linked", flush=True)
    sock.settimeout(0.2)
    pending, last = b"", None
    while not stopping:
        # Only the last command matters: reading in larger pieces costs a fraction of the processor
        # that reading each command as it comes would (the publisher drops the surplus meanwhile).
        time.sleep(0.02)
        try:
            chunk = sock.recv(1 << 16)
        except socket.timeout:
            continue
        except OSError:
            break
        if not chunk:
            break
        data = pending + chunk
        # Frames are a length and a message; only the last whole one matters.
        offset, last_start = 0, None
        while offset + 4 <= len(data):
            (size,) = struct.unpack_from("<I", data, offset)
            if offset + 4 + size > len(data):
                break
            last_start = offset
            # A run of frames of one size (every command of tavik_teleop): jump to the last of them.
            whole = (len(data) - offset) // (4 + size)
            if whole > 1 and data[offset + (whole - 1) * (4 + size) : offset + (whole - 1) * (4 + size) + 4] == data[
                offset : offset + 4
            ]:
                offset += (whole - 1) * (4 + size)
                last_start = offset
            offset += 4 + size
        if last_start is not None:
            (size,) = struct.unpack_from("<I", data, last_start)
            last = data[last_start + 4 : last_start + 4 + size]
        pending = data[offset:]
    print(describe(last), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
