"""Recorded keys replayed with rosbag, with and without their clock, and a simulated clock whose
publisher goes away while a key counts."""
import re
import signal
import time
import urllib.parse

import pytest

from vozevudu_testing.graph import ros_client, wait_subscribed
from vozevudu_testing.keys import DOWN, LETTER, RIGHT, STOPPED, UP
from vozevudu_testing.messages import command_bytes
from vozevudu_testing.processes import Process, descendants, installed
from vozevudu_testing.tcpros import closed_tcp_connections
from vozevudu_testing.waiting import wait_for

BAG_START = 1700000000.0  # when the keys were recorded, long before the test's wall clock
PRESSES = (UP, RIGHT, DOWN)  # one a second; the last is the bag's last message
CLOCK_LOST = "simulated time can no longer move, so the key stops counting; /clock has no publisher: commanded zero speed"
REPLAY_HINT = "A recording replayed without --clock? (see README, Recording and replaying keys)"
RATES = pytest.mark.parametrize("rate", [0, 100], ids=["back-to-back", "at-100-a-second"])


def warnings(teleop):
    err = re.sub(r"\x1b\[[0-9;]*m", "", teleop.proc.stderr())
    return [line.split("]: ", 1)[1] for line in err.splitlines() if line.startswith("[ WARN]")]


def stamp(t):
    import rospy

    return rospy.Time.from_sec(t)


def rate_args(rate):
    """~rate for tavik_teleop (0: back to back)."""
    return [f"_rate:={rate}"]


def passes(rate):
    """Commands enough for a message sent now to have reached the node: a few thousand back to
    back, a few tenths of a second at a rate."""
    return 2000 if not rate else rate // 3


@pytest.fixture
def keys_bag(test_folders):
    """A bag as `rosbag record /r1/teleop_input` writes it: each press the three bytes of a cursor
    key, stamped when typed and recorded a millisecond later."""
    import rosbag
    from vozevudu.msg import teleop_input

    path = f"{test_folders}/keys.bag"
    with rosbag.Bag(path, "w") as bag:
        for i, speeds in enumerate(PRESSES):
            for key in b"\x1b[" + LETTER[speeds]:
                msg = teleop_input(last_key=key)
                msg.header.stamp = stamp(BAG_START + i)
                bag.write("/r1/teleop_input", msg, stamp(BAG_START + i + 0.001))
    return path


def play(master, bag, *options, to="/r1_tavik_teleop", topics=("/r1/teleop_input",), ready=None):
    """rosbag play of bag to the node to, let go once it sends the node each of the bag's topics and,
    with --clock, /clock, and once ready() (if given) is true. By itself rosbag gives subscribers a
    fifth of a second (its -d) before the first message: a node that links later, on a busy machine,
    never gets the first press. Paused, it publishes its clock at the bag's start, which stands still
    until it is let go."""
    replay = Process(master, installed("rosbag"), "play", "--pause", *options, bag)
    try:
        node = wait_for(lambda: registered_node(master, replay.pid, topics[0]), 15, "rosbag play to register")
        uri = master.lookup_node(node)
        for topic in (*topics, "/clock") if "--clock" in options else topics:
            wait_subscribed(uri, topic, to)
        if ready:
            wait_for(ready, 15, "the node to be ready for the replay")
        resume(master, node)
    except BaseException:
        replay.stop()
        raise
    return replay


def registered_node(master, pid, topic):
    """The node of process pid (rosbag's command starts the player as a child) that the master lists
    as a publisher of topic, or None yet."""
    ours = {pid, *descendants(pid)}
    return next((node for node in master.publishers(topic) if master.node_pid(node) in ours), None)


def resume(master, replay_node):
    """Lets a paused rosbag play go on (its service ~pause_playback)."""
    ros_client(master)
    import rospy
    from std_srvs.srv import SetBool

    service = f"{replay_node}/pause_playback"
    rospy.wait_for_service(service, timeout=15)
    answer = rospy.ServiceProxy(service, SetBool)(False)
    assert answer.success, answer.message


def wait_ended(proc, timeout=30.0):
    wait_for(lambda: proc.proc.poll() is not None, timeout, f"{proc.proc.args[0]} to end")
    assert proc.proc.returncode == 0, proc.stdout()[-2000:] + proc.stderr()[-2000:]


@RATES
def test_replay_with_its_clock_drives_each_press_and_stops_when_the_replay_ends(
    master, teleop_without_test_clock, keys_bag, rate
):
    teleop = teleop_without_test_clock("r1", *rate_args(rate))
    replay = None
    try:
        reader = teleop.reader
        # Simulated time stood at zero until the replay's clock came: zero from then on.
        replay = play(master, keys_bag, "--clock", ready=lambda: reader.snapshot()[1] == STOPPED)
        wait_ended(replay)
        wait_for(lambda: reader.speeds_since(0)[-1:] == [STOPPED], 5, "zero after the replay")
        changes = reader.snapshot()[2]
        assert [change[1] for change in changes] == [STOPPED, UP, STOPPED, RIGHT, STOPPED, DOWN, STOPPED]
        last_press, end = changes[-2][0], changes[-1][0]
        # The last press was the bag's last message: the replay ended with it.
        assert end - last_press < 1.0, f"zero came {end - last_press:.2f} s after the replay's last press"
        assert changes[-1][2][4:] == command_bytes(STOPPED)[4:], "zero with every motor set"
        assert teleop.stop_lines() == len(PRESSES)
        assert warnings(teleop) == [CLOCK_LOST]
    finally:
        if replay:
            replay.stop()


def test_replay_without_its_clock_drives_nothing_and_names_the_replay(master, teleop_without_test_clock, keys_bag):
    teleop = teleop_without_test_clock("r1", sim_time=False)
    replay = None
    try:
        reader = teleop.reader
        replay = play(master, keys_bag)
        wait_ended(replay)
        (warning,) = wait_for(lambda: warnings(teleop), 5, "the warning of stale keys")
        reader.wait_more()
        assert reader.speeds_since(0) == [STOPPED], "a replayed key drove"
        assert "too old to count: keys do nothing" in warning and REPLAY_HINT in warning and "chrony" in warning
        assert teleop.stop_lines() == 0
    finally:
        if replay:
            replay.stop()


class StandingClock:
    """/clock standing at t, published a hundred times a second by a process of its own (rostopic),
    the node vozevudu_test_clock. One that replaces a killed one takes over its registrations, which
    the master keeps."""

    NAME = "vozevudu_test_clock"

    def __init__(self, master, t, replacing=None):
        self.master = master
        self.replaced_uri = replacing.uri if replacing else None
        self.uri = None
        self.killed = False
        secs, nsecs = int(t), round((t - int(t)) * 1e9)
        self.process = Process(
            master,
            installed("rostopic"),
            "pub",
            "-r",
            "100",
            "/clock",
            "rosgraph_msgs/Clock",
            f"{{clock: {{secs: {secs}, nsecs: {nsecs}}}}}",
            f"__name:={self.NAME}",
        )

    def wait_sending_to(self, node):
        def registered():
            uri = self.master.lookup_node(self.NAME)
            return uri if uri != self.replaced_uri else None

        self.uri = wait_for(registered, 15, f"{self.NAME} to register")
        wait_subscribed(self.uri, "/clock", node)

    def kill(self):
        self.killed = True
        self.process.send_signal(signal.SIGKILL)

    def stop(self, replaced=False):
        self.process.stop()
        if self.killed and self.uri and not replaced:  # what rosnode cleanup would do
            self.master.api().unregisterPublisher(f"/{self.NAME}", "/clock", self.uri)


def still_driving(reader, speeds, seconds):
    """Waits seconds (several of the node's looks at its clock's publishers) while commands keep
    coming, then says whether they are still speeds, with no change in between."""
    count, latest, history = reader.snapshot()
    start = time.monotonic()
    wait_for(
        lambda: time.monotonic() - start >= seconds and reader.snapshot()[0] > count,
        seconds + 10,
        f"{seconds} s of commands",
    )
    return latest == speeds and reader.snapshot()[1:] == (speeds, history)


@RATES
def test_clock_publisher_killed_while_a_key_counts_stops_the_robot_until_a_new_key(
    master, teleop_without_test_clock, rate
):
    t = 1000.0
    teleop = teleop_without_test_clock("r1", *rate_args(rate))
    clocks = []
    try:
        reader = teleop.reader
        clocks.append(StandingClock(master, t))
        clocks[0].wait_sending_to("/r1_tavik_teleop")
        reader.wait_more(passes(rate))  # the clock's first messages have reached the node meanwhile
        teleop.keys.send(b"A", stamp(t))
        reader.wait_latest(UP)
        assert still_driving(reader, UP, 0.5), "a clock that stands still, its publisher there, stopped the key"

        before = len(reader.snapshot()[2])
        killed_at = time.monotonic()
        clocks[0].kill()
        reader.wait_latest(STOPPED, timeout=5)
        stopped_at = reader.snapshot()[2][before][0]
        assert stopped_at - killed_at < 1.0, f"zero came {stopped_at - killed_at:.2f} s after the kill"
        assert reader.speeds_since(before) == [STOPPED]
        assert teleop.stop_lines() == 1
        assert warnings(teleop) == [CLOCK_LOST]

        # A clock back at the same time would let the old key count again: it does not, a new one does.
        clocks.append(StandingClock(master, t, replacing=clocks[0]))
        clocks[1].wait_sending_to("/r1_tavik_teleop")
        reader.wait_more(passes(rate))
        assert still_driving(reader, STOPPED, 0.5), "the key from before the kill drove again"
        teleop.keys.send(b"C", stamp(t))
        reader.wait_latest(RIGHT)
        assert warnings(teleop) == [CLOCK_LOST]
    finally:
        for i, clock in enumerate(clocks):
            clock.stop(replaced=i + 1 < len(clocks) and clocks[i + 1].uri is not None)


def messages_sent(keys):
    """How many messages a KeyPublisher has written to its subscribers' sockets (rospy's count)."""
    return sum(link[2] for link in keys.pub.impl.get_stats()[2])


@RATES
def test_a_key_before_the_first_clock_counts_from_that_clock(master, teleop_without_test_clock, rate):
    """A replay may send its first key just before its first /clock (rosbag does at times, when it
    starts or is let go from a pause): until a clock comes simulated time stands at zero, no time the
    key came at. The key waits for the clock, and counts its half second from it."""
    t = 1000.0
    teleop = teleop_without_test_clock("r1", *rate_args(rate))
    clock = None
    try:
        reader = teleop.reader
        # Written to the node's socket, the key is in before the clock's own process has started and
        # linked (roscpp keeps no count of what a subscription has read, to wait for).
        sent = messages_sent(teleop.keys)
        teleop.keys.send(b"A", stamp(t))
        wait_for(lambda: messages_sent(teleop.keys) > sent, 10, "the key to be written to the node")
        clock = StandingClock(master, t + 0.001)
        clock.wait_sending_to("/r1_tavik_teleop")
        reader.wait_latest(UP)
        assert still_driving(reader, UP, 0.5), "the key ended with the first clock"
        # roscpp's own /clock subscription, on a thread of its own, may set the time a pass before the
        # node's takes the clock and the key in: zero, then.
        assert reader.speeds_since(0) in ([UP], [STOPPED, UP]), "the key drove before the first clock, or stopped"
        assert warnings(teleop) == []
    finally:
        if clock:
            clock.stop()


def closed_connections(port, seconds):
    """How many TCP connections to or from a port on this machine closed within seconds."""
    before = closed_tcp_connections(port)
    time.sleep(seconds)
    return len(closed_tcp_connections(port) - before)


def test_the_clock_watch_asks_only_while_a_key_counts(master, teleop_factory):
    """Each look at the node's /clock publishers is a call of its own XML-RPC server, ten a second:
    made only while a key counts, the only time the answer matters. The clock stands, its publisher
    there."""
    teleop = teleop_factory("r1", "_rate:=100")
    port = urllib.parse.urlparse(master.lookup_node("/r1_tavik_teleop")).port
    assert closed_connections(port, 1.0) == 0, "the watch asked while no key counted"
    teleop.press(b"A", teleop.clock.now)
    teleop.reader.wait_latest(UP)
    assert closed_connections(port, 1.0) >= 5, "the watch did not look while a key counted"
    assert warnings(teleop) == []
