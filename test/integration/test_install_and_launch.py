"""`catkin_make install` puts both packages where ROS users look for them, and the launch file
starts tavik_teleop (and the monitor) through robot_node, from the devel and the install space."""
import os
import pathlib
import signal
import subprocess
import tempfile

import pytest

import harness


@pytest.fixture(scope="module")
def install_space():
    """Both packages built and installed from the test workspace, in build and devel folders of
    their own so that the workspace the other tests use stays as it is."""
    top = pathlib.Path(tempfile.mkdtemp(prefix="vozevudu-install-"))
    done = subprocess.run(
        [
            "catkin_make",
            "--build",
            str(top / "build"),
            f"-DCATKIN_DEVEL_PREFIX={top / 'devel'}",
            f"-DCMAKE_INSTALL_PREFIX={top / 'install'}",
            "-DPYTHON_EXECUTABLE=/usr/bin/python3",
            "-DCATKIN_ENABLE_TESTING=OFF",
            "install",
        ],
        cwd=harness.WS,
        env=clean_env(),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        timeout=1200,
    )
    assert done.returncode == 0, done.stdout.decode(errors="replace")[-3000:] + done.stderr.decode(errors="replace")
    return top / "install"


def clean_env(**extra):
    """An environment without any workspace sourced, as in a fresh shell."""
    env = {"PATH": "/usr/bin:/bin", "HOME": os.environ.get("HOME", "/root"), "LANG": "C.UTF-8"}
    env.update(extra)
    return env


def in_space(space, command):
    """Runs a shell command with the setup.bash of space sourced."""
    return ["bash", "-c", f'source "{space}/setup.bash" && exec {command}']


def test_install_puts_programs_messages_headers_and_launch_files_in_place(install_space):
    for path in [
        "lib/vozevudu/tavik_teleop",
        "lib/vozevudu/tavik_teleop_userinput",
        "lib/vozevudu/robot_node",
        "lib/motors/motor_monitor",
        "include/vozevudu/teleop_input.h",
        "include/motors/set_motors.h",
        "share/vozevudu/msg/teleop_input.msg",
        "share/motors/msg/set_motors.msg",
        "share/vozevudu/launch/teleop.launch",
        "share/vozevudu/package.xml",
        "share/motors/package.xml",
    ]:
        assert (install_space / path).is_file(), path
    for program in ["lib/vozevudu/tavik_teleop", "lib/vozevudu/robot_node", "lib/motors/motor_monitor"]:
        assert os.access(install_space / program, os.X_OK), program

    done = subprocess.run(
        in_space(install_space, "rosrun vozevudu tavik_teleop"), env=clean_env(), capture_output=True, timeout=30
    )
    assert done.returncode == 0
    # The usage text names the program as invoked: the installed one.
    assert f"Usage: {install_space}/lib/vozevudu/tavik_teleop <tavikname>" in done.stdout.decode()


@pytest.mark.parametrize("space_name", ["devel", "install"])
def test_launch_file_starts_teleop_and_monitor_for_the_robot(master, request, space_name):
    space = harness.WS / "devel" if space_name == "devel" else request.getfixturevalue("install_space")
    name = f"launch_{space_name}"
    log = pathlib.Path(tempfile.mkdtemp(prefix="vozevudu-launch-")) / "roslaunch.log"
    env = clean_env(ROS_MASTER_URI=master.uri, ROS_IP="127.0.0.1", ROS_HOME=str(log.parent))
    with open(log, "wb") as out:
        launch = subprocess.Popen(
            in_space(space, f"roslaunch vozevudu teleop.launch name:={name} monitor:=true"),
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )
    reader = None
    try:
        harness.wait_for(
            lambda: {f"/{name}_tavik_teleop", f"/{name}_motor_monitor"} <= master.nodes(), 30, "both nodes"
        )
        reader = harness.CommandReader(master, f"{name}/set_motors", node=f"/{name}_tavik_teleop").start()
        reader.wait_latest(harness.STOPPED)
        harness.wait_for(lambda: f"/{name}/set_motors: fl    0" in log.read_text(errors="replace"), 15, "the monitor")
    finally:
        if reader:
            reader.stop()
        status = harness.stop_process(launch, signal.SIGINT, timeout=30)
    assert status == 0, log.read_text(errors="replace")[-2000:]
    harness.wait_for(lambda: not any(n.startswith(f"/{name}_") for n in master.nodes()), 15, "the nodes to leave")
    # Both programs ended by themselves on roslaunch's SIGINT, not by its later escalation.
    assert "escalating to SIGTERM" not in log.read_text(errors="replace")
