"""The command lines of both programs: the usage text and robot names that ROS refuses."""
import pytest

from vozevudu_testing.graph import DeafMaster
from vozevudu_testing.processes import Process, run_program
from vozevudu_testing.workspace import BIN

KEYBOARD = "tavik_teleop_userinput"
MOTORS = "tavik_teleop"

USAGE_HEAD = {
    KEYBOARD: [
        "Opens up a teleop process to read in user keyboard input",
        "(Remember to have a tavik_teleop process running simulatenously to actually process this input!)",
    ],
    MOTORS: [
        "Opens up a teleop process to send input to the motors",
        "(Remember to create a tavik_teleop_userinput process as well to actually capture keyboard input!)",
    ],
}


@pytest.fixture
def deaf_master():
    """Where the programs here find their master: the private master's environment is kept, its
    address replaced."""
    deaf = DeafMaster()
    yield deaf
    deaf.close()


@pytest.mark.parametrize("args", [(), ("r1", "__name:=x")], ids=["no-argument", "name-and-remap"])
@pytest.mark.parametrize("program", [KEYBOARD, MOTORS])
def test_wrong_argument_count_prints_usage_and_stays_off_ros(master, deaf_master, program, args):
    status, out, err = run_program(program, *args, master=master, env=deaf_master.env)
    usage = USAGE_HEAD[program] + [f"Usage: {BIN / program} <tavikname>"]
    assert (status, out, err) == (0, "".join(line + "\n" for line in usage), "")
    assert not deaf_master.contacted()


# Robot names that make node names ROS refuses, with a piece of the reason ROS gives.
INVALID_NAMES = [
    ("bad name", "Character [ ]"),
    ("r-1", "Character [-]"),
    ("1r", "not valid as the first character"),
    ("a/b", "cannot contain /"),
]


@pytest.mark.parametrize("robot,reason", INVALID_NAMES, ids=[robot for robot, _ in INVALID_NAMES])
@pytest.mark.parametrize("program", [KEYBOARD, MOTORS])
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
