"""The Debian packages on a fresh Debian (scripts/test-deb-chroot runs this file as root in a chroot
where only `apt-get install ./vozevudu_*.deb` and the test's own tools were installed): rosrun and
roslaunch find the programs with nothing sourced and the keys drive; the systemd units pass
`systemd-analyze verify` and their command lines, run by hand as systemd would run them, stop at
zero speed on SIGTERM within each unit's stop timeout; the stand-in installs a motors package of
its own; and `apt-get purge` leaves no file of ours."""
import os
import pathlib
import re
import shlex
import signal
import subprocess
import threading
import time

import pytest

from vozevudu_testing.graph import Master, free_port
from vozevudu_testing.keys import CURSOR, STOPPED, UP
from vozevudu_testing.messages import SET_MOTORS_MD5
from vozevudu_testing.processes import Process, alive, descendants, signal_all
from vozevudu_testing.tcpros import CommandReader
from vozevudu_testing.waiting import wait_for

DEBS = pathlib.Path(os.environ.get("VOZEVUDU_DEBS", "/root/debs"))
DEFAULTS = pathlib.Path("/etc/default/vozevudu")
STATE = pathlib.Path("/var/lib/vozevudu")
# What systemd runs a unit's commands with when the unit says nothing else (PATH), and what it sets
# for a dynamic user (HOME).
SYSTEMD_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin", "HOME": "/", "LANG": "C.UTF-8"}


class Environment:
    """The environment of programs started here with nothing sourced: a fresh shell's."""

    def __init__(self, **extra):
        self.env = {"PATH": "/usr/bin:/bin", "HOME": "/root", "LANG": "C.UTF-8", **extra}


def run(*command, check=True, **options):
    done = subprocess.run(command, capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=600, **options)
    if check:
        assert done.returncode == 0, f"{command}: {done.stdout[-2000:]}{done.stderr[-2000:]}"
    return done


def package_files(package):
    return [pathlib.Path(line) for line in run("dpkg-query", "-L", package).stdout.splitlines()]


class Keys:
    """tavik_teleop_userinput for robot r1 with its keys from a pipe, as rosrun starts it: the Up
    key every 0.1 s while typing() is on."""

    def __init__(self, where):
        self.process = Process(where, "/usr/bin/rosrun", "vozevudu", "tavik_teleop_userinput", "r1", stdin=subprocess.PIPE)
        self.on = threading.Event()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._type, daemon=True)
        self.thread.start()

    def _type(self):
        while not self.done.is_set():
            if self.on.is_set():
                try:
                    self.process.proc.stdin.write(CURSOR[UP].decode())
                    self.process.proc.stdin.flush()
                except (BrokenPipeError, ValueError):
                    return
            time.sleep(0.1)

    def stop(self):
        self.done.set()
        self.thread.join(5)
        self.process.close_input()
        return self.process.stop()


@pytest.fixture
def master():
    m = Master().start()
    yield m
    m.stop()


def commands_of(master, node):
    return CommandReader(master, "r1/set_motors", node=node).start(timeout=30)


def wait_drove_and_stopped(reader, timeout=15):
    """Waits until the commands drove forward and then stopped."""

    def seen():
        speeds = [change[1] for change in reader.snapshot()[2]]
        return UP in speeds and speeds[-1] == STOPPED and speeds.index(UP) < len(speeds) - 1

    wait_for(seen, timeout, "a forward command, then zero")


def test_rosrun_and_roslaunch_find_the_programs_with_nothing_sourced_and_keys_drive(master):
    where = Environment(ROS_MASTER_URI=master.uri, ROS_IP="127.0.0.1", ROS_HOME=master.home)
    usage = run("rosrun", "vozevudu", "tavik_teleop", env=where.env).stdout
    assert "Usage: /usr/lib/vozevudu/tavik_teleop <tavikname>" in usage
    for command in (
        ["/usr/bin/rosrun", "vozevudu", "tavik_teleop", "r1"],
        ["/usr/bin/roslaunch", "vozevudu", "teleop.launch", "name:=r1"],
    ):
        node = Process(where, command[0], *command[1:])
        keys = reader = None
        try:
            reader = commands_of(master, "/r1_tavik_teleop")
            keys = Keys(where)
            keys.on.set()
            wait_for(lambda: reader.latest == UP, 30, f"a key to drive through {command}")
            keys.on.clear()
            wait_drove_and_stopped(reader)
        finally:
            if keys:
                keys.stop()
            if reader:
                reader.stop()
            status = node.stop()
        assert status == 0, node.stdout()[-2000:] + node.stderr()[-2000:]


class Unit:
    """A unit of the package as systemd reads it, for one instance: its [Service] settings, its
    environment (Environment=, then the files of EnvironmentFile=), and its command lines."""

    def __init__(self, path, instance=""):
        self.path = path
        self.name = path.name.replace("@.", f"@{instance}.")
        self.settings, self.env, self.commands = {}, {}, {}
        files, section = [], None
        for line in path.read_text().splitlines():
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line
                continue
            key, _, value = line.partition("=")
            value = re.sub(r"%([iI%])", lambda m: "%" if m.group(1) == "%" else instance, value)
            if section != "[Service]":
                continue
            if key == "Environment":
                self.env.update(item.split("=", 1) for item in shlex.split(value))
            elif key == "EnvironmentFile":
                files.append(value)
            elif key.startswith("Exec"):
                self.commands[key] = self._words(value)
            else:
                self.settings[key] = value
        for name in files:
            optional = name.startswith("-")
            file = pathlib.Path(name.lstrip("-"))
            if optional and not file.exists():
                continue
            for line in file.read_text().splitlines():
                if line.strip() and not line.lstrip().startswith("#"):
                    key, _, value = line.partition("=")
                    self.env[key.strip()] = " ".join(shlex.split(value))

    def _words(self, value):
        # ${NAME} is one word, $NAME is split at white space, $$ is a $.
        words = []
        for word in shlex.split(value):
            whole = re.fullmatch(r"\$(\w+)", word)
            if whole:
                words += self.env.get(whole.group(1), "").split()
            else:
                words.append(re.sub(r"\$\$|\$\{(\w+)\}", lambda m: self.env.get(m.group(1), "") if m.group(1) else "$", word))
        return words

    @property
    def stop_timeout(self):
        return float(self.settings["TimeoutStopSec"])

    def start(self):
        """ExecStart as systemd would run it for a dynamic user: an unprivileged user (nobody
        here), the unit's environment and no terminal."""
        # ExecStartPost (the master's wait until it answers) is the caller's to wait for.
        assert self.settings.get("DynamicUser") == "yes" and set(self.commands) <= {"ExecStart", "ExecStartPost"}
        command = ["/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", *self.commands["ExecStart"]]
        started = Process(Environment(), command[0], *command[1:], env={**SYSTEMD_ENV, **self.env})
        started.unit = self
        return started


def stop_as_systemd(started):
    """systemctl stop: the unit's KillSignal (SIGTERM) to every process of its control group at once,
    then SIGKILL after its stop timeout. Returns the seconds until every one had ended by itself."""
    unit = started.unit
    assert unit.settings.get("KillSignal", "SIGTERM") == "SIGTERM" and "KillMode" not in unit.settings
    group = [started.pid] + descendants(started.pid)
    begun = time.monotonic()
    signal_all(group, signal.SIGTERM)
    try:
        wait_for(lambda: not any(alive(pid) for pid in group), unit.stop_timeout, f"{unit.name} to stop", 0.02)
    finally:
        signal_all(group, signal.SIGKILL)
        started.stop()
    return time.monotonic() - begun


@pytest.fixture(scope="module")
def units():
    files = [f for f in package_files("vozevudu") if f.parent.name == "system" and f.suffix == ".service"]
    return {f.name: f for f in files}


def test_units_pass_systemd_analyze_verify(units):
    assert sorted(units) == ["vozevudu-guard@.service", "vozevudu-master.service", "vozevudu-teleop@.service"]
    for name in ("vozevudu-master.service", "vozevudu-guard@r1.service", "vozevudu-teleop@r1.service"):
        done = run("systemd-analyze", "verify", name, check=False)
        # It only warns of unknown keys and bad values: any line it prints fails.
        assert (done.returncode, done.stdout + done.stderr) == (0, ""), name
    # None is enabled by the installation.
    assert not list(pathlib.Path("/etc/systemd/system").glob("**/vozevudu-*"))


@pytest.fixture
def robot_master(units):
    """vozevudu-master's command line, run by hand, at a port set in /etc/default/vozevudu as a
    robot's administrator would; /var/lib/vozevudu made for the unit's user, as systemd does."""
    port = free_port()
    text = DEFAULTS.read_text()
    DEFAULTS.write_text(re.sub(r"(?m)^ROS_MASTER_URI=.*$", f"ROS_MASTER_URI=http://localhost:{port}", text))
    STATE.mkdir(exist_ok=True)
    os.chown(STATE, *[int(run("id", flag, "nobody").stdout) for flag in ("-u", "-g")])
    master = Master(port=port)
    started = Unit(units["vozevudu-master.service"]).start()
    try:
        wait_for(master.answers, 60, "the robot's master")
        # Its log went where the unit says.
        assert list(STATE.glob("log/*/master.log"))
        yield master
    finally:
        seconds = stop_as_systemd(started)
        DEFAULTS.write_text(text)
    assert not master.answers()
    print(f"vozevudu-master stopped in {seconds:.2f} s")


def tavik_teleop_pid(started):
    for pid in descendants(started.pid):
        try:
            if os.readlink(f"/proc/{pid}/exe") == "/usr/lib/vozevudu/tavik_teleop":
                return pid
        except OSError:
            pass
    return None


def test_guard_and_teleop_units_stop_at_zero_speed_on_sigterm(units, robot_master):
    guard = Unit(units["vozevudu-guard@.service"], "r1")
    teleop = Unit(units["vozevudu-teleop@.service"], "r1")
    assert guard.commands["ExecStart"][-2:] == ["/usr/lib/vozevudu/motor_guard", "r1"]
    where = Environment(ROS_MASTER_URI=robot_master.uri, ROS_IP="127.0.0.1", ROS_HOME=robot_master.home)
    started = {}
    keys = None
    readers = []
    try:
        started["guard"] = guard.start()
        started["teleop"] = teleop.start()
        wait_for(lambda: {"/r1_tavik_teleop", "/r1_motor_guard"} <= robot_master.nodes(), 60, "the units' nodes")
        # The teleop unit's launch leaves the guard to its own unit: one guard.
        assert not [n for n in robot_master.nodes() if n.startswith("/r1_motor_guard") and n != "/r1_motor_guard"]
        keys = Keys(where)
        keys.on.set()

        # Stopped while a key is held: tavik_teleop's zero is the last command.
        reader = commands_of(robot_master, "/r1_tavik_teleop")
        readers.append(reader)
        wait_for(lambda: reader.latest == UP, 30, "the held key to drive")
        seconds = stop_as_systemd(started.pop("teleop"))
        assert seconds < teleop.stop_timeout
        wait_for(lambda: reader.latest == STOPPED, 5, "zero speed after the stop")
        print(f"vozevudu-teleop@r1 stopped at zero in {seconds:.2f} s")

        # Started again (Restart=always), driving; tavik_teleop killed outright (nothing it can
        # send), and the guard stopped at once after: the guard's zero is the last command.
        started["teleop"] = teleop.start()
        guard_reader = commands_of(robot_master, "/r1_motor_guard")
        readers.append(guard_reader)
        reader = commands_of(robot_master, "/r1_tavik_teleop")
        readers.append(reader)
        robot_master.wait_sending("/r1_tavik_teleop", "/r1/set_motors", "/r1_motor_guard", timeout=30)
        wait_for(lambda: reader.latest == UP, 30, "the held key to drive again")
        os.kill(wait_for(lambda: tavik_teleop_pid(started["teleop"]), 10, "tavik_teleop"), signal.SIGKILL)
        guard_process = started.pop("guard")
        seconds = stop_as_systemd(guard_process)
        assert seconds < guard.stop_timeout
        # Sent before the guard ended; the reader's thread may not have read it yet.
        try:
            wait_for(lambda: guard_reader.latest == STOPPED, 5, "the guard's zero")
        except AssertionError:
            raise AssertionError(guard_process.stdout()[-2000:] + guard_process.stderr()[-2000:]) from None
        print(f"vozevudu-guard@r1 stopped at zero in {seconds:.2f} s")
    finally:
        if keys:
            keys.stop()
        for reader in readers:
            reader.stop()
        for one in started.values():
            stop_as_systemd(one)


def installed(package):
    done = run("dpkg-query", "-W", "-f=${Status}", package, check=False)
    return done.stdout.endswith(" installed")


def apt_get(*words):
    run("apt-get", "-y", "-q", *words, cwd=DEBS, env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})


def install(package):
    (deb,) = DEBS.glob(f"{package}_*.deb")
    apt_get("install", f"./{deb.name}")


def test_stand_in_installs_a_motors_package_of_its_own():
    if installed("vozevudu-motors-stand-in"):
        apt_get("purge", "vozevudu-motors-stand-in")
    assert not run("rospack", "find", "motors", check=False, env=Environment().env).stdout
    install("vozevudu-motors-stand-in")
    assert run("rospack", "find", "motors", env=Environment().env).stdout.strip() == "/usr/share/motors"
    md5 = run("python3", "-c", "from motors.msg import set_motors; print(set_motors._md5sum)", env=Environment().env)
    assert md5.stdout.strip() == SET_MOTORS_MD5


@pytest.fixture
def both_installed():
    """Both packages installed; after the test, vozevudu again, for the tests that run after."""
    for package in ("vozevudu", "vozevudu-motors-stand-in"):
        if not installed(package):
            install(package)
    yield
    if not installed("vozevudu"):
        install("vozevudu")


def test_purge_leaves_no_file_of_ours(both_installed):
    ours = set()
    for package in ("vozevudu", "vozevudu-motors-stand-in"):
        ours |= {f for f in package_files(package) if not f.is_dir() or f.name in ("vozevudu", "motors")}
    STATE.mkdir(exist_ok=True)
    ours |= {DEFAULTS, STATE}
    apt_get("purge", "vozevudu", "vozevudu-motors-stand-in")
    assert sorted(str(f) for f in ours if os.path.lexists(f)) == []
    # Nor anything else named after the packages, outside this test's own folders.
    found = run(
        "find", "/", "-xdev", "(", "-path", "/root", "-o", "-path", "/tmp", "-o", "-path", "/proc", ")", "-prune",
        "-o", "(", "-name", "*vozevudu*", "-o", "-path", "*/motors", "-o", "-name", "motors.pc", ")", "-print",
    ).stdout.split()
    assert found == []
