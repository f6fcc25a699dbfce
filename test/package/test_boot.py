"""The packages under systemd as PID 1: scripts/test-deb-boot runs this file as root in a container
booted from a fresh Debian where `apt-get install ./vozevudu_*.deb` was run and README's `systemctl
enable --now vozevudu-master vozevudu-guard@r1 vozevudu-teleop@r1` was followed by a reboot. Each test
finds the three units running and leaves them so; the purge test (run alone, last: -k purge) takes
them away. Elsewhere the file skips."""
import json
import os
import pathlib
import signal
import socket
import subprocess
import time

import pytest

from test_package import DEBS, Environment, Keys, commands_of, run
from vozevudu_testing.graph import Master
from vozevudu_testing.keys import STOPPED, UP
from vozevudu_testing.processes import descendants
from vozevudu_testing.waiting import wait_for

pytestmark = pytest.mark.skipif(
    os.environ.get("VOZEVUDU_BOOTED") != "1" or not os.path.isdir("/run/systemd/system"),
    reason="needs the container of scripts/test-deb-boot, where systemd is PID 1",
)

MASTER = "vozevudu-master.service"
GUARD = "vozevudu-guard@r1.service"
TELEOP = "vozevudu-teleop@r1.service"
UNITS = (MASTER, GUARD, TELEOP)
NODES = {"/r1_motor_guard", "/r1_tavik_teleop"}
# Every program of the units, by the name the journal tags it with, and a line each writes at its start.
START_LINES = {
    "roscore": "started core service [/rosout]",
    "motor_guard": "guarding /r1/set_motors",
    "roslaunch": "process[r1_tavik_teleop-1]: started with pid",
    "tavik_teleop": "waiting for userinput commands...",
}


def show(unit, *properties):
    out = run("systemctl", "show", unit, *(f"--property={p}" for p in properties)).stdout
    return dict(line.split("=", 1) for line in out.splitlines())


def main_pid(unit):
    return int(show(unit, "MainPID")["MainPID"])


def active(unit):
    return run("systemctl", "is-active", unit, check=False).stdout.strip() == "active"


def journal(*options):
    """This boot's journal entries of the package's units, as dicts."""
    out = run("journalctl", "-b", "-o", "json", *(f"--unit={u}" for u in UNITS), *options).stdout
    return [json.loads(line) for line in out.splitlines()]


def monotonic_of(unit, prop):
    return int(show(unit, prop)[prop]) / 1e6


def pid_of_program(unit, program):
    main = main_pid(unit)
    for pid in [main] + descendants(main) if main else []:
        try:
            if os.readlink(f"/proc/{pid}/exe") == program:
                return pid
        except OSError:
            pass
    return None


@pytest.fixture
def robot():
    """The master's client, once the three units run and the guard and tavik_teleop are on its graph."""
    master = Master(port=11311)
    wait_for(lambda: all(active(u) for u in UNITS), 60, "the three units to run")
    wait_for(lambda: master.answers() and NODES <= master.nodes(), 60, "the guard and tavik_teleop on the master")
    yield master
    # Left running for the next test, whatever this one did.
    run("systemctl", "start", *UNITS, check=False)


def test_boot_starts_the_units_in_order_as_the_dynamic_user_quietly(robot):
    master_started = monotonic_of(MASTER, "ExecMainStartTimestampMonotonic")
    master_ready = monotonic_of(MASTER, "ActiveEnterTimestampMonotonic")
    guard_started = monotonic_of(GUARD, "ExecMainStartTimestampMonotonic")
    teleop_started = monotonic_of(TELEOP, "ExecMainStartTimestampMonotonic")
    # Started at boot, not later: the reboot's first starts.
    assert all(int(show(u, "NRestarts")["NRestarts"]) == 0 for u in UNITS)
    # The guard and teleop start once the master answers, teleop after the guard.
    assert master_started <= master_ready <= guard_started <= teleop_started
    guarding = [e for e in journal() if START_LINES["motor_guard"] in e.get("MESSAGE", "")]
    registered = int(guarding[0]["__MONOTONIC_TIMESTAMP"]) / 1e6
    print(
        f"at boot: master answered {1000 * (master_ready - master_started):.0f} ms after its start; the guard "
        f"started {1000 * (guard_started - master_ready):.0f} ms after that and was guarding "
        f"{1000 * (registered - master_ready):.0f} ms after it; teleop started "
        f"{1000 * (teleop_started - guard_started):.0f} ms after the guard"
    )
    # Nothing of warning priority or worse at a normal boot (the guard never waited for the master).
    assert [e["MESSAGE"] for e in journal("--priority=warning")] == []
    # The dynamic user by its name (libnss-systemd).
    assert run("ps", "-o", "user=", "-p", str(main_pid(GUARD))).stdout.strip() == "vozevudu"
    # Its state by a name too: the unit's user on Debian 12; nobody on Debian 13, whose systemd keeps a
    # dynamic user's files owned by nobody and maps them to the unit's user while it runs.
    owner = run("stat", "-c", "%U", "/var/lib/private/vozevudu").stdout.strip()
    assert owner in ("vozevudu", "nobody")


def test_journal_has_each_programs_lines_as_written_tagged_and_plain(robot):
    def missing():
        entries = journal()
        return [
            (tag, line)
            for tag, line in START_LINES.items()
            if not any(e.get("SYSLOG_IDENTIFIER") == tag and line in e.get("MESSAGE", "") for e in entries)
        ]

    # Each program's start line is there while it runs, tagged with its name.
    try:
        wait_for(lambda: not missing(), 10, "each program's start line in the journal")
    except AssertionError:
        raise AssertionError(f"not in the journal: {missing()}") from None
    entries = journal()
    # A journal entry with a colour code is stored as bytes, not text: every one is text, none
    # empty, none with an escape.
    bad = [e.get("MESSAGE") for e in entries if e.get("SYSLOG_IDENTIFIER") in START_LINES]
    bad = [m for m in bad if not isinstance(m, str) or not m.strip() or "\x1b" in m]
    assert bad == []
    # tavik_teleop's lines are its own, not roslaunch's.
    assert not [e for e in entries if e.get("SYSLOG_IDENTIFIER") == "roslaunch" and START_LINES["tavik_teleop"] in e["MESSAGE"]]


def test_guard_killed_comes_back_and_guards(robot):
    guard = "/usr/lib/vozevudu/motor_guard"
    before = pid_of_program(GUARD, guard)
    os.kill(before, signal.SIGKILL)
    killed = time.monotonic()
    wait_for(lambda: pid_of_program(GUARD, guard) not in (None, before) and active(GUARD), 30, "the guard back")
    back = time.monotonic() - killed
    wait_for(lambda: robot.lookup_node("/r1_motor_guard"), 30, "the guard on the master")
    guard_reader = commands_of(robot, "/r1_motor_guard")
    rejoined = time.monotonic() - killed
    print(f"guard SIGKILLed: running again in {back:.2f} s, on the master in {rejoined:.2f} s")

    # It guards: tavik_teleop killed while a key drives, the guard's zero is the last command.
    keys = Keys(Environment(ROS_MASTER_URI=robot.uri, ROS_IP="127.0.0.1", ROS_HOME=robot.home))
    reader = None
    try:
        robot.wait_sending("/r1_tavik_teleop", "/r1/set_motors", "/r1_motor_guard", timeout=30)
        reader = commands_of(robot, "/r1_tavik_teleop")
        keys.on.set()
        wait_for(lambda: reader.latest == UP, 30, "the held key to drive")
        teleop_pid = wait_for(lambda: pid_of_program(TELEOP, "/usr/lib/vozevudu/tavik_teleop"), 10, "tavik_teleop")
        os.kill(teleop_pid, signal.SIGKILL)
        wait_for(lambda: guard_reader.latest == STOPPED, 5, "the guard's zero")
        # Its warning, at warning priority.
        wait_for(
            lambda: any(
                e.get("SYSLOG_IDENTIFIER") == "motor_guard" and "commanded zero speed" in e["MESSAGE"]
                for e in journal("--priority=warning")
            ),
            10,
            "the guard's warning in the journal",
        )
    finally:
        keys.stop()
        guard_reader.stop()
        if reader:
            reader.stop()


def test_master_restarted_is_rejoined(robot):
    begun = time.monotonic()
    run("systemctl", "restart", MASTER)
    # systemctl returns once the new master answers.
    answered = time.monotonic() - begun
    assert robot.answers()
    wait_for(lambda: NODES <= robot.nodes(), 30, "the guard and tavik_teleop on the new master")
    rejoined = time.monotonic() - begun
    assert active(GUARD) and active(TELEOP)
    print(f"master restarted: answering {answered:.2f} s after systemctl restart, rejoined by both in {rejoined:.2f} s")


def test_teleop_stopped_with_a_key_held_leaves_zero_last(robot):
    keys = Keys(Environment(ROS_MASTER_URI=robot.uri, ROS_IP="127.0.0.1", ROS_HOME=robot.home))
    reader = commands_of(robot, "/r1_tavik_teleop")
    try:
        keys.on.set()
        wait_for(lambda: reader.latest == UP, 30, "the held key to drive")
        begun = time.monotonic()
        run("systemctl", "stop", TELEOP)
        stopped = time.monotonic() - begun
        assert not active(TELEOP)
        _, latest, changes = reader.snapshot()
        assert latest == STOPPED
        zero_at = changes[-1][0] - begun
        print(f"teleop stopped with a key held: zero last, {1000 * zero_at:.0f} ms after systemctl stop, stopped in {stopped:.2f} s")
    finally:
        keys.stop()
        reader.stop()


def test_taken_port_fails_with_its_reason_and_recovers(robot):
    run("systemctl", "stop", MASTER)
    squatter = socket.socket()
    squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        squatter.bind(("127.0.0.1", 11311))
        squatter.listen()
        assert run("systemctl", "start", MASTER, check=False).returncode != 0
        status = run("systemctl", "status", "--no-pager", MASTER, check=False).stdout
        assert 'Status: "port 11311 of ROS_MASTER_URI is taken: another program listens there' in status, status
        # It keeps trying, past systemd's default limit (5 starts in 10 s), which would leave it failed
        # for good.
        wait_for(lambda: int(show(MASTER, "NRestarts")["NRestarts"]) >= 6, 60, "six more tries")
        assert show(MASTER, "ActiveState")["ActiveState"] != "failed"
    finally:
        squatter.close()
    freed = time.monotonic()
    wait_for(lambda: active(MASTER) and robot.answers(), 30, "the master once the port is free")
    print(f"taken port: the master serves {time.monotonic() - freed:.2f} s after the port was freed")


def test_upgrade_restarts_the_instances_that_ran(robot):
    before = {u: main_pid(u) for u in UNITS}
    (deb,) = DEBS.glob("vozevudu_*.deb")
    run("apt-get", "install", "-y", "-q", "--reinstall", f"./{deb.name}", cwd=DEBS)
    after = {u: main_pid(u) for u in UNITS}
    assert all(active(u) for u in UNITS)
    assert [u for u in UNITS if after[u] in (0, before[u])] == []


def test_guard_runs_as_a_user_of_the_robots_by_an_override(robot):
    """README's way to run a unit as another user: an override with User=."""
    run("useradd", "--system", "--no-create-home", "robot")
    override = pathlib.Path("/etc/systemd/system/vozevudu-guard@r1.service.d/override.conf")
    try:
        override.parent.mkdir(parents=True, exist_ok=True)
        override.write_text("[Service]\nUser=robot\n")
        run("systemctl", "daemon-reload")
        run("systemctl", "restart", GUARD)
        assert run("ps", "-o", "user=", "-p", str(main_pid(GUARD))).stdout.strip() == "robot"
        wait_for(lambda: robot.lookup_node("/r1_motor_guard"), 30, "the guard on the master")
    finally:
        override.unlink(missing_ok=True)
        override.parent.rmdir()
        run("systemctl", "daemon-reload")
        run("systemctl", "restart", GUARD)
        run("userdel", "robot")
    assert run("ps", "-o", "user=", "-p", str(main_pid(GUARD))).stdout.strip() == "vozevudu"


def test_purge_stops_every_unit_and_leaves_nothing(robot):
    state = [p for p in ("/var/lib/vozevudu", "/var/lib/private/vozevudu") if os.path.lexists(p)]
    assert state
    run("apt-get", "purge", "-y", "-q", "vozevudu", "vozevudu-motors-stand-in")
    # No unit of ours is known any more, none runs, nor any process of the dynamic user.
    listed = run("systemctl", "list-units", "--all", "--plain", "--no-legend", "vozevudu*").stdout
    assert listed.strip() == ""
    users = run("ps", "-e", "-o", "user=,comm=").stdout.split("\n")
    assert [p for p in users if p.split()[:1] == ["vozevudu"] or "roscore" in p or "motor_guard" in p] == []
    # No file or link: the links of enable, the state, the programs.
    found = run(
        "find", "/", "-xdev", "(", "-path", "/root", "-o", "-path", "/tmp", "-o", "-path", "/proc", "-o", "-path", "/var/log/journal", ")", "-prune",
        "-o", "(", "-name", "*vozevudu*", "-o", "-path", "*/motors", "-o", "-name", "motors.pc", ")", "-print",
    ).stdout.split()
    assert found == []
    assert [p for p in state if os.path.lexists(p)] == []
