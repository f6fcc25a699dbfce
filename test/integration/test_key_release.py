"""tavik_teleop with a keyboard node that sends key releases: the release ends the key, the bound
that stays, a releases' publisher that goes away. The test publishes the stamped keys and the
releases itself, as such a keyboard node would: a press and each repeat as ESC, '[', letter on
<name>/teleop_input, each release as the letter on <name>/teleop_release."""
import re
import signal
import time

import pytest

from vozevudu_testing.graph import KeyPublisher, KeySender
from vozevudu_testing.keys import STOPPED, UP
from vozevudu_testing.waiting import wait_for

T0 = 1000.0
RELEASES_GONE = (
    "the keyboard's key releases have gone (its node ended or was killed): the key stops counting; "
    "commanded zero speed"
)


def warnings(teleop):
    err = re.sub(r"\x1b\[[0-9;]*m", "", teleop.proc.stderr())
    return [line.split("]: ", 1)[1] for line in err.splitlines() if line.startswith("[ WARN]")]


def settle(rate):
    """Commands enough for a message sent now to have reached the node: thousands back to back, a
    few tenths of a second at 100 a second."""
    return 2000 if not rate else 30


def move_clock(teleop, t, rate):
    """Moves the simulated clock to t and lets the node take it in before a key comes (the two come
    over connections of their own)."""
    teleop.clock.set(t)
    teleop.reader.wait_more(settle(rate))


def press(keys, stamp, letter=b"A"):
    """A cursor key's three bytes, stamped alike, as the keyboard node sends a press or a repeat."""
    for key in (0x1B, b"[", letter):
        keys.send(key, stamp)


class Releases:
    """The releases' publisher of robot name, in the test's process, connected to tavik_teleop."""

    def __init__(self, master, name):
        self.pub = KeyPublisher(master, name, "teleop_release")
        try:
            self.pub.wait_connected()
        except BaseException:
            self.pub.stop()
            raise

    def send(self, letter, stamp):
        self.pub.send(letter, stamp)


@pytest.fixture
def releases(master):
    started = []

    def start(name):
        r = Releases(master, name)
        started.append(r)
        return r

    yield start
    for r in started:
        r.pub.stop()


ENDS = [
    pytest.param(0, True, id="back-to-back-simulated"),
    pytest.param(100, True, id="at-100-simulated"),
    pytest.param(0, False, id="back-to-back-wall", marks=pytest.mark.timed),
    pytest.param(100, False, id="at-100-wall", marks=pytest.mark.timed),
]


@pytest.mark.parametrize("rate,sim_time", ENDS)
def test_a_release_ends_the_key_at_once_and_its_bytes_stamped_before_it_change_nothing(
    request, releases, rate, sim_time
):
    """Under simulated time the clock stands inside the press's window: only the release can end it.
    Under the wall clock the zero comes before the 0.5 s a key counts without releases. The repeat
    stamped before the release, coming after it over the other connection, neither drives nor holds
    the commands (an ESC that counted would pause them)."""
    name = f"rel{rate}{'sim' if sim_time else 'wall'}"
    if sim_time:
        teleop = request.getfixturevalue("teleop_factory")(name, f"_rate:={rate}")
        stamp = teleop.clock.stamp
    else:
        teleop = request.getfixturevalue("teleop_without_test_clock")(name, f"_rate:={rate}", sim_time=False)
        import rospy

        def stamp(t=None):
            return rospy.Time.from_sec(time.time() if t is None else t)

    reader = teleop.reader
    released = releases(name)
    if sim_time:
        move_clock(teleop, T0, rate)
    pressed = stamp()
    pressed_at = time.monotonic()
    press(teleop.keys, pressed)
    reader.wait_latest(UP)
    if sim_time:
        move_clock(teleop, T0 + 0.2, rate)
    before = len(reader.snapshot()[2])
    release = stamp()
    released.send(b"A", release)
    reader.wait_latest(STOPPED)
    if not sim_time:
        assert reader.snapshot()[2][-1][0] - pressed_at < 0.5, "the key counted on after its release"
    wait_for(lambda: teleop.stop_lines() == 1, 5, "one stop line")

    press(teleop.keys, stamp(release.to_sec() - 0.01))  # a repeat typed before the release
    reader.wait_more(settle(rate))
    reader.wait_more(settle(rate))
    assert reader.speeds_since(before) == [STOPPED], "a repeat stamped before the release drove"
    assert teleop.stop_lines() == 1
    assert warnings(teleop) == []


# A press at T0, its repeats at the stamps after it, and when the key ends with no release coming:
# with the releases' publisher there a press counts twice ~max_wait, a repeat ~max_wait (nothing
# learned); without one every byte counts ~max_wait, as always.
BOUNDS = [
    pytest.param(True, [], 1.0, id="releases-a-press"),
    pytest.param(True, [0.6, 0.63], 1.13, id="releases-a-press-and-repeats"),
    pytest.param(False, [], 0.5, id="no-releases-a-press"),
    pytest.param(False, [0.3], 0.8, id="no-releases-a-press-and-a-byte"),
]


@pytest.mark.parametrize("with_releases,repeats,end", BOUNDS)
def test_a_key_with_no_release_ends_at_its_bound(teleop_factory, releases, with_releases, repeats, end):
    """A release lost with a link, or a desktop with key repeat off: the press stops 1 s after it.
    Without a releases' publisher, exactly the window of old."""
    name = f"bound{int(with_releases)}{len(repeats)}"
    teleop = teleop_factory(name)
    reader = teleop.reader
    if with_releases:
        releases(name)
    teleop.set_clock_before_a_key(T0)
    press(teleop.keys, teleop.clock.stamp(T0))
    reader.wait_latest(UP)
    for t in repeats:
        teleop.set_clock_before_a_key(T0 + t)
        press(teleop.keys, teleop.clock.stamp(T0 + t))
        reader.wait_more(settle(0))
    teleop.set_clock_before_a_key(T0 + end - 0.001)
    assert reader.snapshot()[1] == UP, "the key stopped before its bound"
    assert teleop.stop_lines() == 0
    teleop.clock.set(T0 + end + 0.001)
    reader.wait_latest(STOPPED)
    assert teleop.stop_lines() == 1


def registration(master, topic):
    """The node that publishes topic and its XML-RPC address."""
    (node,) = master.publishers(topic)
    return node, master.lookup_node(node)


@pytest.mark.parametrize(
    "rate,how", [(0, "killed"), (100, "killed"), (0, "ended")], ids=["back-to-back-killed", "at-100-killed", "ended"]
)
def test_a_releases_publisher_that_goes_away_ends_the_key_and_the_next_keys_count_as_without_releases(
    master, teleop_factory, rate, how
):
    """The keyboard node sending the releases ends, or is killed (its link stays in roscpp, which
    retries it, and on the master) while a key counts: the clock stands inside the key's window, so
    only the watch of the connection ends it. A key after that counts as it does without releases."""
    name = f"gone{rate}{how}"
    teleop = teleop_factory(name, f"_rate:={rate}")
    reader = teleop.reader
    topic = f"/{name}/teleop_release"
    sender = KeySender(master, name, topic="teleop_release").wait_ready()
    node, uri = registration(master, topic)
    try:
        move_clock(teleop, T0, rate)
        press(teleop.keys, teleop.clock.stamp(T0))
        reader.wait_latest(UP)
        time.sleep(0.3)  # several looks at a link that is up
        assert reader.snapshot()[1] == UP and warnings(teleop) == [], "the watch ended a key its publisher held"
        before = len(reader.snapshot()[2])
        if how == "killed":
            sender.process.send_signal(signal.SIGKILL)
        else:
            sender.stop()
        reader.wait_latest(STOPPED)
        assert reader.speeds_since(before) == [STOPPED]
        wait_for(lambda: warnings(teleop), 5, "the warning")
        assert warnings(teleop) == [RELEASES_GONE]

        move_clock(teleop, T0 + 1.0, rate)
        press(teleop.keys, teleop.clock.stamp(T0 + 1.0))
        reader.wait_latest(UP)
        move_clock(teleop, T0 + 1.499, rate)
        assert reader.snapshot()[1] == UP, "a key after the publisher had gone was ended"
        teleop.clock.set(T0 + 1.501)
        reader.wait_latest(STOPPED)
        assert warnings(teleop) == [RELEASES_GONE], teleop.proc.stderr()
        assert teleop.stop_lines() == 2
    finally:
        sender.stop()
        if how == "killed" and uri:  # what rosnode cleanup would do
            master.api().unregisterPublisher(node, topic, uri)
