"""tavik_teleop at a rate (~rate): one command a period, with every rule of the loop kept; and a motor
driver as many robots have one (rospy, no queue_size, a little work per command) under the launch
file's defaults, which keeps up with each press and its stop."""
import signal
import termios
import time

import pytest

from vozevudu_testing.keys import CURSOR, HOLD_REPEAT, STOPPED, UP
from vozevudu_testing.processes import Launch, Process, installed
from vozevudu_testing.rospy_driver import RospyDriver
from vozevudu_testing.waiting import wait_for

PRESSES = 3
# A driver this far behind a press is one a person notices; back to back it was seconds behind.
LATE = 0.5


def test_rate_50_gives_about_50_commands_a_second_and_keeps_the_rules_of_the_loop(robots, figures):
    robot = robots("rate50", "_rate:=50")
    count, _, _ = robot.stream.snapshot()
    start = time.monotonic()
    robot.stream.wait_more(100, 10)
    rate = (robot.stream.snapshot()[0] - count) / (time.monotonic() - start)
    figures("commands a second at _rate:=50", f"{rate:.1f}")
    assert 40 <= rate <= 60

    # The window, the single stop line, zero on the way out: as back to back.
    mark = len(robot.stream.snapshot()[2])
    robot.keyboard.write(CURSOR[UP])
    robot.stream.wait_change(UP, mark)
    robot.stream.wait_latest(STOPPED)
    wait_for(lambda: "no key press; stopping movement" in robot.teleop.stdout(), 5, "the stop line")
    robot.keyboard.write(CURSOR[UP])
    robot.stream.wait_change(UP, mark + 2)
    robot.teleop.send_signal(signal.SIGINT)
    assert robot.teleop.wait(10) == 0
    assert robot.stream.snapshot()[1] == STOPPED
    text = robot.teleop.stdout()
    assert text.count("no key press; stopping movement") == 1
    assert "commanding 50 times a second" in text and "stopping: zero speed commanded" in text


def test_rospy_driver_without_queue_size_keeps_up_with_each_press_under_the_launch_defaults(master, figures):
    """With the loop back to back, this driver fell seconds behind and drove long after the key. The
    bounds are a driver that far behind, half a second late at the least; the milliseconds are
    BENCH_MODE=driver make bench's."""
    name = "ratelaunch"
    launch = Launch([str(installed("roslaunch")), "vozevudu", "teleop.launch", f"name:={name}"], master.env)
    keyboard = driver = None
    try:
        keyboard = Process(master, "tavik_teleop_userinput", name, tty=True)
        # tavik_teleop and the guard publish the commands; the driver takes both.
        driver = RospyDriver(master, name, work_us=200, publishers=2).wait_ready()
        master.wait_sending(f"/{name}_tavik_teleop_userinput", f"/{name}/teleop_input", f"/{name}_tavik_teleop")
        # The node switches its terminal after advertising: a key written before would wait for a newline.
        wait_for(lambda: not keyboard.terminal_settings()[3] & termios.ICANON, 15, "raw mode")
        wait_for(lambda: driver.changes(), 10, "the driver's first command")
        drives, stops = [], []
        for _ in range(PRESSES):
            pressed = time.monotonic()
            keyboard.write(CURSOR[UP])

            def seen(speeds, after):
                return next((when for when, s, _ in driver.changes() if when >= after and s == speeds), None)

            wait_for(lambda: seen(UP, pressed), 5, "the press to drive")
            driven = seen(UP, pressed)
            wait_for(lambda: seen(STOPPED, driven), 5, "the press to stop")
            drives.append(driven - pressed)
            stops.append(seen(STOPPED, driven) - pressed)
        figures("press to drive, ms", " ".join(f"{d * 1000:.0f}" for d in drives))
        figures("press to stop, ms", " ".join(f"{s * 1000:.0f}" for s in stops))
        assert max(drives) < LATE, drives
        assert max(stops) < 0.5 + LATE, stops
    finally:
        for proc in (driver, keyboard):
            if proc:
                proc.stop()
        status = launch.stop()
    assert status == 0, launch.log()[-2000:]
    assert "the teleop is gone; commanded zero speed" not in launch.log()


# A press, a zero or a stop that waited for the next pass at 2 a second comes up to 0.5 s late (0.05
# to 0.45 s over the phases below): the bound is at that fault; the milliseconds are the benchmark's.
PASS_FAULT = 0.25


def press_at(moment, keyboard, data):
    """Writes a key at a chosen moment (monotonic) and returns when it was written: the moment sets
    the press's phase in the period, it waits for nothing."""
    time.sleep(max(0.0, moment - time.monotonic()))
    written = time.monotonic()
    keyboard.write(data)
    return written


@pytest.mark.timed
def test_rate_2_drives_at_once_and_stops_on_time_at_any_phase_of_the_period(robots, figures):
    """A pass every 0.5 s: a press, a zero or a stop that waited for the next pass would be up to 0.5 s
    late. Each press is followed 0.2 s later by its repeat, which adds no command and moves the key's
    end to 0.2 s after the heartbeat that follows the press."""
    robot = robots("rate2", "_rate:=2")
    stream = robot.stream
    drives, stops = [], []
    for phase in (0.1, 0.3, 0.5, 0.7, 0.9):
        # A heartbeat of the idle stream, then a press at this phase of the period after it.
        count = stream.snapshot()[0]
        wait_for(lambda: stream.snapshot()[0] > count, 5, "a heartbeat")
        beat = time.monotonic()
        mark = len(stream.snapshot()[2])
        pressed = press_at(beat + phase * 0.5, robot.keyboard, CURSOR[UP])
        repeated = press_at(pressed + 0.2, robot.keyboard, CURSOR[UP])
        stream.wait_change(UP, mark)
        stream.wait_change(STOPPED, mark + 1)
        (up_at, _, _, _), (stop_at, _, _, _) = stream.snapshot()[2][mark : mark + 2]
        drives.append(up_at - pressed)
        stops.append(stop_at - (repeated + 0.5))
        # The press and the heartbeat half a second after it, and no command for the repeat.
        assert stream.first_change_after(mark + 1)[0] - stream.first_change_after(mark)[0] == 2
    figures("_rate:=2 press to drive, ms", " ".join(f"{d * 1000:.0f}" for d in drives))
    figures("_rate:=2 window's end to zero, ms", " ".join(f"{s * 1000:.0f}" for s in stops))
    assert max(drives) < PASS_FAULT, drives
    assert -0.01 < min(stops) and max(stops) < PASS_FAULT, stops
    assert robot.teleop.stdout().count("no key press; stopping movement") == 5

    # A stop asked for between two passes: the zero on the way out comes at once.
    mark = len(stream.snapshot()[2])
    robot.keyboard.write(CURSOR[UP])
    stream.wait_change(UP, mark)
    asked = time.monotonic()
    robot.teleop.send_signal(signal.SIGINT)
    stream.wait_change(STOPPED, mark + 1)
    assert stream.snapshot()[2][mark + 1][0] - asked < PASS_FAULT
    assert robot.teleop.wait(10) == 0


def test_rate_20_idle_gives_the_rate_and_a_held_key_adds_no_command(robots, figures):
    robot = robots("rate20", "_rate:=20")
    stream = robot.stream

    def commands_a_second(seconds, during=None):
        count, start = stream.snapshot()[0], time.monotonic()
        while time.monotonic() - start < seconds:
            if during:
                during()
            time.sleep(HOLD_REPEAT)
        return (stream.snapshot()[0] - count) / (time.monotonic() - start)

    idle = commands_a_second(3.0)
    mark = len(stream.snapshot()[2])
    held = commands_a_second(3.0, lambda: robot.keyboard.write(CURSOR[UP]))
    figures("_rate:=20 commands a second idle, Up held", f"{idle:.1f}, {held:.1f}")
    assert stream.speeds_since(mark)[:1] == [UP]
    assert 18 <= idle <= 22
    # A repeat every 30 ms that each added a command would make some 50 a second.
    assert 18 <= held <= 22
