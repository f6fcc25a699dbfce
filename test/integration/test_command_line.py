"""The programs' command lines: the usage text, robot names that ROS refuses, and roscpp's own
arguments (remaps, namespaces, private parameters), from a shell and from a user's launch file."""
import signal
import subprocess

import pytest

from vozevudu_testing.graph import DeafMaster
from vozevudu_testing.keys import STOPPED
from vozevudu_testing.processes import Launch, Process, run_program
from vozevudu_testing.tcpros import CommandReader
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.workspace import BIN

KEYBOARD = "tavik_teleop_userinput"
MOTORS = "tavik_teleop"
MONITOR = "motor_monitor"
GUARD = "motor_guard"

USAGE_HEAD = {
    KEYBOARD: [
        "Opens up a teleop process to read in user keyboard input",
        "(Remember to have a tavik_teleop process running simulatenously to actually process this input!)",
    ],
    MOTORS: [
        "Opens up a teleop process to send input to the motors",
        "(Remember to create a tavik_teleop_userinput process as well to actually capture keyboard input!)",
    ],
    MONITOR: ["Shows the motor commands sent to one robot"],
    GUARD: [
        "Commands zero speed to a robot's motors when the teleop's commands stop",
        "(Run it next to the motor driver. Private parameter ~timeout: seconds without a command, default 0.25)",
    ],
}


@pytest.fixture
def deaf_master():
    """Where the programs here find their master: the private master's environment is kept, its
    address replaced."""
    deaf = DeafMaster()
    yield deaf
    deaf.close()


# roscpp's own arguments (remaps, __name:=, _param:=) are not counted; -h and --help ask for the usage.
USAGE_ARGS = [(), ("r1", "r2"), ("__name:=x",), ("-h",), ("r1", "--help")]


@pytest.mark.parametrize("args", USAGE_ARGS, ids=[" ".join(args) or "none" for args in USAGE_ARGS])
@pytest.mark.parametrize("program", [KEYBOARD, MOTORS, MONITOR, GUARD])
def test_usage_on_a_wrong_count_or_help_and_stays_off_ros(master, deaf_master, program, args):
    status, out, err = run_program(program, *args, master=master, env=deaf_master.env)
    usage = USAGE_HEAD[program] + [f"Usage: {BIN / program} <tavikname>"]
    assert (status, out, err) == (0, "".join(line + "\n" for line in usage), "")
    assert not deaf_master.contacted()


@pytest.mark.parametrize("args", [("r1",), ("--help",)], ids=["r1", "--help"])
def test_keyboard_node_with_standard_input_closed_says_so_in_one_line_or_gives_the_usage(master, deaf_master, args):
    # As a shell closes it: `tavik_teleop_userinput r1 <&-`.
    done = subprocess.run(
        ["sh", "-c", 'exec "$0" "$@" <&-', str(BIN / KEYBOARD), *args],
        env=dict(master.env, **deaf_master.env),
        capture_output=True,
        text=True,
        timeout=20,
    )
    if args == ("r1",):
        assert (done.returncode, done.stdout) == (1, "")
        assert done.stderr.splitlines() == [f"{KEYBOARD}: standard input is closed: there are no keys to read"]
    else:
        assert (done.returncode, done.stderr) == (0, "")
        assert done.stdout.splitlines()[-1] == f"Usage: {BIN / KEYBOARD} <tavikname>"
    assert not deaf_master.contacted()


# Robot names that make node names ROS refuses, with a piece of the reason ROS gives.
INVALID_NAMES = [
    ("bad name", "Character [ ]"),
    ("r-1", "Character [-]"),
    ("1r", "not valid as the first character"),
    ("a/b", "cannot contain /"),
]


@pytest.mark.parametrize("robot,reason", INVALID_NAMES, ids=[robot for robot, _ in INVALID_NAMES])
@pytest.mark.parametrize("program", [KEYBOARD, MOTORS, GUARD])
def test_invalid_robot_name_is_refused_in_one_line_with_status_1(master, deaf_master, program, robot, reason):
    on_terminal = program == KEYBOARD
    proc = Process(master, program, robot, tty=on_terminal, ctty=on_terminal, env=deaf_master.env)
    try:
        assert proc.wait(15) == 1
        lines = proc.stderr().splitlines()
        assert len(lines) == 1, lines  # one line: no "terminate called", no abort
        assert f"'{robot}'" in lines[0] and reason in lines[0]
        assert proc.stdout() == ""
        assert not deaf_master.contacted()
        if on_terminal:
            assert proc.terminal_settings() == proc.initial_settings
    finally:
        proc.stop()


# Private parameters out of range or not numbers, and the parameter the line must name.
BAD_PARAMETERS = [
    (MOTORS, "_rate:=fast", "_tavik_teleop/rate"),
    (MOTORS, "_rate:=-1", "_tavik_teleop/rate"),
    (MOTORS, "_max_wait:=0", "_tavik_teleop/max_wait"),
    (MOTORS, "_max_wait:=long", "_tavik_teleop/max_wait"),
    (MOTORS, "_max_wait:=1e9", "_tavik_teleop/max_wait"),
    (MOTORS, "_max_wait:=5.001", "_tavik_teleop/max_wait"),  # a replay without its clock would drive
    (MOTORS, "_max_wait:=1e-10", "_tavik_teleop/max_wait"),  # 0 ns: no key would ever count
    (MOTORS, "_learn_repeat:=maybe", "_tavik_teleop/learn_repeat"),
    (MOTORS, "_learn_repeat:=2", "_tavik_teleop/learn_repeat"),
    (KEYBOARD, "_key_release:=maybe", "_tavik_teleop_userinput/key_release"),
    (GUARD, "_timeout:=0", "_motor_guard/timeout"),
    (GUARD, "_timeout:=-0.5", "_motor_guard/timeout"),
    (GUARD, "_timeout:=[1]", "_motor_guard/timeout"),
]


@pytest.mark.parametrize("program,setting,parameter", BAD_PARAMETERS, ids=[f"{p} {s}" for p, s, _ in BAD_PARAMETERS])
def test_a_bad_parameter_is_refused_in_one_line_with_status_1(master, program, setting, parameter):
    # A robot name of its own: roscpp leaves the parameter on the master.
    robot = "badparam"
    proc = Process(master, program, robot, setting)
    try:
        assert proc.wait(15) == 1
        lines = proc.stderr().splitlines()
        assert len(lines) == 1 and lines[0].startswith(f"{program}: the parameter /{robot}{parameter} must be"), lines
        # It never advertised: nothing was commanded.
        assert not master.publishers(f"/{robot}/set_motors")
    finally:
        proc.stop()
        master.delete_param(f"/{robot}{parameter}")


# roscpp's arguments after the robot name, and where they put the node and its commands.
ROS_ARGUMENTS = [
    (("__ns:=/fleet",), "/fleet/r1_tavik_teleop", "/fleet/r1/set_motors"),
    (("r1/set_motors:=/base/cmd",), "/r1_tavik_teleop", "/base/cmd"),
    (("__name:=teleop_one", "__log:=/dev/null"), "/teleop_one", "/r1/set_motors"),
    (("_rate:=50",), "/r1_tavik_teleop", "/r1/set_motors"),
]


@pytest.mark.parametrize("extra,node,topic", ROS_ARGUMENTS, ids=[" ".join(args) for args, _, _ in ROS_ARGUMENTS])
def test_roscpp_arguments_place_the_node(master, extra, node, topic):
    teleop = Process(master, MOTORS, "r1", *extra)
    reader = None
    try:
        wait_for(lambda: node in master.nodes(), 15, node)
        reader = CommandReader(master, topic, node=node).start()
        reader.wait_latest(STOPPED)
        if "_rate:=50" in extra:
            assert master.api().getParam("/vozevudu_test", node + "/rate")[2] == 50
    finally:
        if reader:
            reader.stop()
        status = teleop.stop(signal.SIGINT)
        # roscpp leaves a _param:= on the master: later nodes of the same name would run at that rate.
        master.delete_param(node + "/rate")
    assert status == 0, teleop.stderr()


def test_a_users_launch_file_names_the_program_and_remaps_its_topic(master):
    robot_launch = """<launch>
  <node name="r1_tavik_teleop" pkg="vozevudu" type="tavik_teleop" args="r1" output="screen">
    <remap from="r1/set_motors" to="/base/cmd"/>
  </node>
</launch>
"""
    launch = Launch(["roslaunch", "{folder}/robot.launch"], master.env, files={"robot.launch": robot_launch})
    reader = None
    try:
        wait_for(lambda: "/r1_tavik_teleop" in master.nodes(), 30, "the launched node")
        reader = CommandReader(master, "/base/cmd", node="/r1_tavik_teleop").start()
        reader.wait_latest(STOPPED)
        assert "/r1/set_motors" not in {topic for topic, _ in master.api().getPublishedTopics("/vozevudu_test", "")[2]}
    finally:
        if reader:
            reader.stop()
        status = launch.stop()
    assert status == 0, launch.log()[-2000:]
