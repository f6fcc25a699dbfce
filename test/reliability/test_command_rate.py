"""tavik_teleop at a rate (~rate): one command a period, with every rule of the loop kept; and a motor
driver as many robots have one (rospy, no queue_size, a little work per command) under the launch
file's defaults, which keeps up with each press and its stop."""
import signal
import termios
import time

from vozevudu_testing.keys import CURSOR, STOPPED, UP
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
