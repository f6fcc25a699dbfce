"""rosrun and roslaunch as ROS users run them, from every kind of workspace: the project's own
(devel and, after `make install`, install space) and a user's catkin workspace that links or copies
the checkout next to a motors package. Each finds exactly one of each program, and the launch file
starts tavik_teleop at its rate, the motor guard (and the monitor) by name, with what roslaunch appends and a user's remaps."""
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from test_command_line import USAGE_HEAD

from vozevudu_testing.keys import STOPPED
from vozevudu_testing.processes import Launch
from vozevudu_testing.tcpros import CommandReader
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.workspace import REPO


def clean_env(**extra):
    """An environment without any workspace sourced, as in a fresh shell."""
    env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/root"), "LANG": "C.UTF-8"}
    env.update(extra)
    return env


def in_space(space, command):
    """Runs a shell command with the setup.bash of space sourced."""
    return ["bash", "-c", f'source "{space}/setup.bash" && exec {command}']


def checked(done):
    assert done.returncode == 0, done.stdout.decode(errors="replace")[-3000:] + done.stderr.decode(errors="replace")
    return done


@pytest.fixture(scope="module")
def project_install(project_ws):
    """`make install` into the project's workspace: its install space, next to its devel space."""
    checked(
        subprocess.run(
            ["make", "-s", "install"],
            cwd=REPO,
            env=dict(os.environ, VOZEVUDU_WS=str(project_ws)),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=1200,
        )
    )
    return project_ws / "install"


@pytest.fixture(scope="module")
def user_workspaces():
    """A user's catkin workspaces, made when first asked for: src/ holds the checkout (a link to it,
    or a copy of it) and a motors package beside it; built with catkin_make as the README says."""
    made = {}

    def make(kind):
        if kind not in made:
            top = pathlib.Path(tempfile.mkdtemp(prefix=f"vozevudu-user-ws-{kind}-"))
            made[kind] = top
            (top / "src").mkdir()
            if kind == "linked":
                (top / "src" / "vozevudu").symlink_to(REPO)
            else:
                shutil.copytree(REPO, top / "src" / "vozevudu", symlinks=True, ignore=shutil.ignore_patterns(".git"))
            shutil.copytree(REPO / "deps" / "motors", top / "src" / "motors")
            checked(
                subprocess.run(
                    ["catkin_make", "-DPYTHON_EXECUTABLE=/usr/bin/python3"],
                    cwd=top,
                    env=clean_env(),
                    stdin=subprocess.DEVNULL,
                    capture_output=True,
                    timeout=1200,
                )
            )
        return made[kind] / "devel"

    yield make
    for top in made.values():
        shutil.rmtree(top, ignore_errors=True)


SPACES = ["project-devel", "project-install", "user-linked", "user-copied"]


@pytest.fixture
def space(request, project_ws, user_workspaces):
    kind = request.param
    if kind == "project-devel":
        # After the install, so that an install space in the workspace is there to be found too.
        request.getfixturevalue("project_install")
        return project_ws / "devel"
    if kind == "project-install":
        return request.getfixturevalue("project_install")
    return user_workspaces(kind.split("-")[1])


def test_install_puts_programs_messages_headers_and_launch_files_in_place(project_install):
    for path in [
        "lib/vozevudu/tavik_teleop",
        "lib/vozevudu/tavik_teleop_userinput",
        "lib/vozevudu/motor_monitor",
        "lib/vozevudu/motor_guard",
        "include/vozevudu/teleop_input.h",
        "include/motors/set_motors.h",
        "share/vozevudu/msg/teleop_input.msg",
        "share/motors/msg/set_motors.msg",
        "share/vozevudu/launch/teleop.launch",
        "share/vozevudu/package.xml",
        "share/motors/package.xml",
    ]:
        assert (project_install / path).is_file(), path
    for program in ["tavik_teleop", "tavik_teleop_userinput", "motor_monitor", "motor_guard"]:
        assert os.access(project_install / "lib/vozevudu" / program, os.X_OK), program


@pytest.mark.parametrize("space", SPACES, indirect=True)
def test_rosrun_finds_one_program_and_the_launch_file_starts(master, space, request):
    for program in ["tavik_teleop", "tavik_teleop_userinput", "motor_monitor", "motor_guard"]:
        done = subprocess.run(
            in_space(space, f"rosrun vozevudu {program}"),
            env=clean_env(),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=30,
        )
        # Nothing but the usage text, which names the program as rosrun found it: this space's own.
        usage = USAGE_HEAD[program] + [f"Usage: {space}/lib/vozevudu/{program} <tavikname>"]
        assert (done.returncode, done.stdout.decode(), done.stderr.decode()) == (
            0,
            "".join(line + "\n" for line in usage),
            "",
        )

    name = "launch_" + request.node.callspec.params["space"].replace("-", "_")
    launch = Launch(
        in_space(space, f"roslaunch vozevudu teleop.launch name:={name} monitor:=true"),
        clean_env(ROS_MASTER_URI=master.uri, ROS_IP="127.0.0.1"),
    )
    reader = None
    try:
        nodes = {f"/{name}_tavik_teleop", f"/{name}_motor_monitor", f"/{name}_motor_guard"}
        wait_for(lambda: nodes <= master.nodes(), 30, "the three nodes")
        reader = CommandReader(master, f"{name}/set_motors", node=f"/{name}_tavik_teleop").start()
        reader.wait_latest(STOPPED)
        wait_for(lambda: f"/{name}/set_motors: fl    0" in launch.log(), 15, "the monitor")
        wait_for(lambda: f"guarding /{name}/set_motors" in launch.log(), 15, "the guard")
        # The launch file's rate and window, as the node's private parameters.
        assert master.api().getParam("/vozevudu_test", f"/{name}_tavik_teleop/rate")[2] == 100
        assert master.api().getParam("/vozevudu_test", f"/{name}_tavik_teleop/max_wait")[2] == 0.5
        assert master.api().getParam("/vozevudu_test", f"/{name}_tavik_teleop/learn_repeat")[2] is True
        # The node runs this space's program.
        code, _, pid = master.node_api(f"/{name}_tavik_teleop").getPid("/vozevudu_test")
        assert code == 1
        assert os.readlink(f"/proc/{pid}/exe") == str((space / "lib" / "vozevudu" / "tavik_teleop").resolve())
    finally:
        if reader:
            reader.stop()
        status = launch.stop()
    text = launch.log()
    assert status == 0, text[-2000:]
    wait_for(lambda: not any(n.startswith(f"/{name}_") for n in master.nodes()), 15, "the nodes to leave")
    # The programs ended by themselves on roslaunch's SIGINT, not by its later escalation.
    assert "escalating to SIGTERM" not in text
