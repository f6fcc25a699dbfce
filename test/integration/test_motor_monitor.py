"""motor_monitor against the real tavik_teleop: its plain lines (stdout not a terminal) follow the
commands on the wire and say so when they stop."""
import re

from vozevudu_testing.processes import Process
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.workspace import program

MONITOR = program("vozevudu", "motor_monitor")
T0 = 1000.0


def last_line(monitor):
    lines = re.findall(r"^/mon1/set_motors: .*$", monitor.stdout(), re.M)
    return lines[-1] if lines else ""


def test_monitor_follows_each_key_row_and_reports_the_teleop_gone(master, teleop_factory):
    monitor = Process(master, MONITOR, "mon1")
    try:
        wait_for(
            lambda: "no commands yet" in last_line(monitor), 15, "the monitor to report that nothing has come yet"
        )
        teleop = teleop_factory("mon1")
        wait_for(lambda: " stopped " in last_line(monitor), 15, "the monitor to show zero speeds")
        # The simulated clock stands still, so each key keeps counting until the next one.
        for at, (key, speeds, motion) in enumerate(
            [
                (b"A", "fl   56 fr   56 bl   56 br   56", "forward"),
                (b"B", "fl  -56 fr  -56 bl  -56 br  -56", "back"),
                (b"C", "fl   56 fr  -56 bl   56 br  -56", "turn right"),
                (b"D", "fl  -56 fr   56 bl  -56 br   56", "turn left"),
            ]
        ):
            teleop.press(key, T0 + 0.001 * at)
            wait_for(lambda: f"{speeds}  {motion} " in last_line(monitor), 10, f"the monitor to show {motion}")

        # Stopped while Left still counts, tavik_teleop commands zero speed on its way out.
        teleop.close()
        wait_for(
            lambda: "the teleop is gone (last: stopped)" in last_line(monitor), 10, "the monitor to notice silence"
        )
        assert monitor.proc.poll() is None
    finally:
        assert monitor.stop() == 0
    assert "\r" not in monitor.stdout()
