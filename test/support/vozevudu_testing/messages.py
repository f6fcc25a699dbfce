"""The two message types on the wire: their checksums, the bytes of a set_motors command as
tavik_teleop sends it, and the bytes of a teleop_input key message."""
import struct

from .keys import ROWS

SET_MOTORS_MD5 = "f02654877538da4927e256db9c3d8c6b"
TELEOP_INPUT_MD5 = "8c2b5d4451bdb6c87dcc9c33653ed7e9"
COMMAND_LEN = 24  # every set_motors command tavik_teleop sends: empty frame_id


def command_bytes(speeds):
    """A command as tavik_teleop sends it, for the speeds: header at its defaults (sequence number
    0), all four set flags true."""
    return bytes(16) + bytes([1, 1, 1, 1]) + struct.pack("<4b", *speeds)


# The only commands tavik_teleop may send, with the sequence number at 0.
ALLOWED_COMMANDS = {command_bytes(speeds) for speeds in ROWS}


def teleop_payload(key, sec=0, nsec=0, frame_id=b"", seq=0):
    """The wire bytes of one vozevudu/teleop_input message."""
    return struct.pack("<IIII", seq, sec, nsec, len(frame_id)) + frame_id + bytes([key])


def teleop_fields(payload):
    """(seq, stamp in ns, frame_id length, key byte) of a teleop_input payload."""
    seq, sec, nsec, frame_len = struct.unpack_from("<IIII", payload)
    return seq, sec * 1_000_000_000 + nsec, frame_len, payload[16 + frame_len]
