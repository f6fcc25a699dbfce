"""`make run NAME=...` driven in a terminal as a person would: it comes up, the cursor keys drive,
Ctrl-C stops everything it started, in order, and leaves the terminal as it was."""
import fcntl
import os
import pathlib
import pty
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import termios
import threading
import urllib.parse
import xmlrpc.client

import pytest

from vozevudu_testing.graph import free_port
from vozevudu_testing.keys import STOPPED, UP
from vozevudu_testing.processes import MakeInTerminal, alive, command_line, descendants, session_members, stop_session
from vozevudu_testing.tcpros import CommandReader
from vozevudu_testing.terminal import HeldKey
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.workspace import REPO

# Installing and building come first; in a built workspace that is a few seconds.
START_TIMEOUT = 240


class RunSession(MakeInTerminal):
    """`make run NAME=name` on a fresh pty, with a log folder of its own."""

    def __init__(self, name, master_uri, extra_env=None, prefix=()):
        self.log_dir = tempfile.mkdtemp(prefix="vozevudu-run-")
        env = dict(os.environ)
        env.update(
            ROS_MASTER_URI=master_uri,
            ROS_IP="127.0.0.1",
            ROS_HOME=self.log_dir,
            VOZEVUDU_LOG_DIR=self.log_dir,
            PATH="/usr/bin:/bin:" + os.environ.get("PATH", ""),
        )
        env.pop("ROS_HOSTNAME", None)
        env.update(extra_env or {})
        super().__init__("run", name, env, prefix)

    def log_path(self):
        match = self.wait_output(r"Logs of [^:]*: (\S+\.log)", START_TIMEOUT)
        return pathlib.Path(match.group(1))

    def script_pid(self):
        """The run script's own process, below make and its shell."""

        def script():
            for pid in descendants(self.proc.pid):
                if command_line(pid)[:2] == [b"bash", b"scripts/run"]:
                    return pid
            return None

        return wait_for(script, 10, "make to start the run script")

    def close(self):
        try:
            self.stop()
        finally:
            # Whatever the run started and did not stop (a failed test, a run killed), by the pids
            # its log names.
            for log in pathlib.Path(self.log_dir).glob("*.log"):
                for pid in started_pids(log.read_text(errors="replace")).values():
                    stop_session(pid)
            shutil.rmtree(self.log_dir, ignore_errors=True)


def roswtf(uri, home):
    """What roswtf's checks of the running graph at uri report (its "Online checks" part)."""
    done = subprocess.run(
        ["roswtf"],
        cwd=home,  # not a package folder: roswtf then checks the graph alone
        env=dict(os.environ, ROS_MASTER_URI=uri, ROS_IP="127.0.0.1", ROS_HOME=home, PATH="/usr/bin:/bin"),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert "Online checks summary:" in done.stdout, done.stdout + done.stderr
    return done.stdout.split("Online checks summary:", 1)[1]


def master_answers(uri):
    try:
        xmlrpc.client.ServerProxy(uri).getPid("/vozevudu_test")
        return True
    except OSError:
        return False


def started_pids(log_text):
    """{what: pid} for every process the run logged as started."""
    return {what: int(pid) for what, pid in re.findall(r"^run: started (\S+) \(pid (\d+)\)", log_text, re.M)}


def drive_forward_until_logged(run, log):
    """Holds Up, as key repeat does, until the monitor's line in the log says forward."""

    def forward_logged():
        run.write(b"\x1b[A")
        return re.search(r"/set_motors: .* forward ", log.read_text(errors="replace"))

    wait_for(forward_logged, 30, "the monitor to show forward", interval=0.1)


def stop_with_ctrl_c(run):
    run.write(b"\x03")
    return run.wait(60)


@pytest.fixture
def run_factory(project_ws):
    runs = []

    def start(name, master_uri, extra_env=None, prefix=()):
        run = RunSession(name, master_uri, {"VOZEVUDU_WS": str(project_ws), **(extra_env or {})}, prefix)
        runs.append(run)
        return run

    yield start
    for run in runs:
        run.close()


def test_private_graph_drives_and_ctrl_c_stops_everything_in_order(run_factory):
    port = free_port()
    run = run_factory("runr1", f"http://127.0.0.1:{port}", {"MAX_WAIT": "0.7"})
    log = run.log_path()
    assert log.parent == pathlib.Path(run.log_dir)
    run.wait_output(r"press keys to start moving!", 60)
    assert "hold a cursor key to drive; it stops just after the key's repeat ends (0.7 s a press until learned)." \
        " Ctrl-C stops." in run.output()
    wait_for(lambda: "learning the key repeat" in log.read_text(), 10, "tavik_teleop's start line on the repeat")
    pids = started_pids(log.read_text())
    assert set(pids) == {"roscore", "roslaunch", "tavik_teleop", "command_reader"}

    drive_forward_until_logged(run, log)
    # The run's reader of the commands is a subscriber the master knows, and roswtf finds nothing
    # amiss with the run's nodes.
    uri = f"http://127.0.0.1:{port}"
    subscribers = dict(xmlrpc.client.ServerProxy(uri).getSystemState("/test")[2][1])
    assert "/runr1_run_command_reader" in subscribers["/runr1/set_motors"]
    online = roswtf(uri, run.log_dir)
    assert not [line for line in online.splitlines() if "runr1" in line], online
    assert stop_with_ctrl_c(run) == 0

    assert termios.tcgetattr(run.pty_slave) == run.settings_before
    for what, pid in pids.items():
        assert not alive(pid), f"{what} (pid {pid}) is still running"
        assert session_members(pid) == [], f"{what} left processes behind"
    assert not master_answers(f"http://127.0.0.1:{port}/"), "the private master still answers"

    text = log.read_text(errors="replace")
    order = [
        text.index("run: the keyboard node ended with status 0"),
        text.index("run: stopped tavik_teleop"),
        text.index("run: stopped roslaunch"),
        text.index("run: stopped roscore"),
    ]
    assert order == sorted(order), text[order[0] :]
    # The run says the robot was left commanded zero because its own reader received that last.
    assert "run: last command seen: zero" in text
    # roslaunch ran tavik_teleop at 100 commands a second and the guard, which had nothing to do.
    # MAX_WAIT reached it through the launch file.
    assert "commanding 100 times a second" in text and "current max wait time is:  0.700000" in text
    assert "guarding /runr1/set_motors: zero speed when no command has come for 0.25 s" in text
    # (The monitor says "the teleop is gone" of its own once tavik_teleop has stopped.)
    assert "the teleop is gone; commanded zero speed" not in text
    assert "Stopped; the robot was last commanded zero speed." in run.output()
    # A log for reading: no terminal-title escapes, no lines of colour codes alone, log lines plain.
    assert "\x1b]" not in text
    lines = text.splitlines()
    assert not [line for line in lines if line and not re.sub(r"\x1b\[[0-9;]*m", "", line)]
    info = [line for line in lines if "[ INFO]" in line]
    assert info and not [line for line in info if "\x1b" in line]


# A run cannot be suspended: Ctrl-Z stops it as Ctrl-C does, and it says so.
@pytest.mark.parametrize("stop_key", [b"\x03", b"\x1a"], ids=["ctrl-c", "ctrl-z"])
def test_existing_graph_gets_neither_master_nor_monitor(master, run_factory, stop_key):
    name = f"runr2x{stop_key[0]}"
    run = run_factory(name, master.uri)
    log = run.log_path()
    run.wait_output(r"press keys to start moving!", 60)
    assert f"Driving robot {name}: hold a cursor key to drive; " in run.output()
    pids = started_pids(log.read_text())
    assert set(pids) == {"roslaunch", "tavik_teleop", "command_reader", "param_keeper"}
    assert f"/{name}_tavik_teleop" in master.nodes()
    assert f"/{name}_motor_monitor" not in master.nodes()

    reader = CommandReader(master, f"{name}/set_motors", node=f"/{name}_tavik_teleop").start()
    try:

        def driving():
            run.write(b"\x1b[A")
            return reader.snapshot()[1] == UP

        wait_for(driving, 20, "the Up key to drive", interval=0.1)
        run.write(stop_key)
        assert run.wait(60) == 0, run.output()
        # tavik_teleop commanded zero speed on its way out.
        assert reader.snapshot()[1] == STOPPED
        assert "Stopped; the robot was last commanded zero speed." in run.output()
    finally:
        reader.stop()
    suspended = "Ctrl-Z cannot suspend the keys here: they stop, as with Ctrl-C."
    assert (suspended in run.output()) == (stop_key == b"\x1a")
    for what, pid in pids.items():
        assert not alive(pid), f"{what} (pid {pid}) is still running"
    wait_for(lambda: f"/{name}_tavik_teleop" not in master.nodes(), 10, "the teleop to leave the graph")
    assert master_answers(master.uri), "the graph's own master was stopped"
    assert termios.tcgetattr(run.pty_slave) == run.settings_before


@pytest.fixture(scope="module")
def lan_namespace():
    """A network namespace with loopback and a LAN interface of its own (one end of a veth pair whose
    other end has no address, so that nothing answers there): ("ip", "netns", "exec", NS), the LAN
    address, and an address of its subnet that no host has."""
    if os.geteuid() != 0:
        pytest.skip("needs root to make a network namespace")
    ns = f"vz{os.getpid()}lan"
    subnet = f"10.200.{os.getpid() % 250}"
    commands = [
        ["ip", "netns", "add", ns],
        ["ip", "-n", ns, "link", "set", "lo", "up"],
        ["ip", "-n", ns, "link", "add", "eth0", "type", "veth", "peer", "name", "eth1"],
        ["ip", "-n", ns, "addr", "add", f"{subnet}.1/24", "dev", "eth0"],
        ["ip", "-n", ns, "link", "set", "eth0", "up"],
        ["ip", "-n", ns, "link", "set", "eth1", "up"],
    ]
    try:
        for command in commands:
            done = subprocess.run(command, capture_output=True, text=True, timeout=20)
            if done.returncode != 0:
                pytest.skip(f"{' '.join(command)}: {done.stderr.strip()}")
        yield ("ip", "netns", "exec", ns), f"{subnet}.1", f"{subnet}.9"
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True, timeout=20)


def graph_at(uri, node, prefix=()):
    """(whether the master at uri answers, the XML-RPC address it gives for node), asked from
    inside the namespace of prefix."""
    script = (
        "import sys, xmlrpc.client\n"
        "m = xmlrpc.client.ServerProxy(sys.argv[1])\n"
        "try:\n"
        "    code, _, node_uri = m.lookupNode('/vozevudu_test', sys.argv[2])\n"
        "except OSError:\n"
        "    sys.exit(3)\n"
        "print(node_uri if code == 1 else '')\n"
    )
    done = subprocess.run([*prefix, "/usr/bin/python3", "-c", script, uri, node], capture_output=True, timeout=30)
    return done.returncode == 0, done.stdout.decode().strip()


@pytest.mark.parametrize("where", ["loopback-127.0.0.2", "hostname", "lan-address"])
def test_private_master_comes_up_at_the_address_named(run_factory, request, where):
    prefix = ()
    if where == "lan-address":
        prefix, host, _ = request.getfixturevalue("lan_namespace")
    else:
        host = "127.0.0.2" if where.startswith("loopback") else socket.gethostname()
    uri = f"http://{host}:{free_port()}"
    name = "runaddr"
    # The ROS_IP a user left set for another graph does not stand in the way.
    run = run_factory(name, uri, {"ROS_IP": "127.0.0.1"}, prefix)
    log = run.log_path()
    run.wait_output(r"press keys to start moving!", 60)
    # roscpp listens on 127.0.0.1 alone for any loopback address, so the nodes give that one.
    node_host = "127.0.0.1" if host.startswith("127.") else host
    setting = "ROS_IP" if host[0].isdigit() else "ROS_HOSTNAME"
    assert f"starting a private one there (the nodes with {setting}={node_host})" in run.output()
    answers, node_uri = graph_at(uri, f"/{name}_tavik_teleop", prefix)
    assert answers
    assert urllib.parse.urlparse(node_uri).hostname == node_host
    drive_forward_until_logged(run, log)
    assert stop_with_ctrl_c(run) == 0
    assert graph_at(uri, f"/{name}_tavik_teleop", prefix) == (False, "")


def test_refuses_at_once_a_master_address_not_of_this_machine(lan_namespace, project_ws):
    prefix, _, elsewhere = lan_namespace
    master_fd, slave_fd = pty.openpty()
    try:
        done = subprocess.run(
            [*prefix, "bash", str(REPO / "scripts" / "run"), "r1"],
            stdin=slave_fd,
            capture_output=True,
            env=dict(os.environ, ROS_MASTER_URI=f"http://{elsewhere}:11311", VOZEVUDU_WS=str(project_ws)),
            timeout=120,
        )
    finally:
        os.close(master_fd)
        os.close(slave_fd)
    assert done.returncode == 1
    assert (
        f"no ROS master answers at http://{elsewhere}:11311, and it is not on this machine: "
        f"{elsewhere} is not an address of this machine" in done.stderr.decode()
    )
    assert "starting a private one" not in done.stdout.decode()


URI_FORM = "ROS_MASTER_URI must be http://HOST:PORT, such as http://localhost:11311"


MAX_WAIT_FORM = "MAX_WAIT must be a number of seconds from 0.000000001 to 5, such as 0.7"


@pytest.mark.parametrize(
    "name,stdin_is_terminal,uri,settings,complaint",
    [
        ("1r", True, None, None, "must be a valid ROS name"),
        ("r-1", True, None, None, "must be a valid ROS name"),
        ("", True, None, None, "must be a valid ROS name"),
        ("r1", False, None, None, "reads keys from a terminal"),
        ("r1", True, "127.0.0.1:25003", None, f"{URI_FORM} (got '127.0.0.1:25003')"),
        ("r1", True, "http://127.0.0.1", None, f"{URI_FORM} (got 'http://127.0.0.1')"),
        ("r1", True, "http://127.0.0.1:65536/", None, URI_FORM),
        ("r1", True, "https://localhost:11311", None, URI_FORM),
        ("r1", True, "http://localhost:11311/path", None, URI_FORM),
        ("r1", True, None, {"MAX_WAIT": "0"}, f"{MAX_WAIT_FORM} (got '0')"),
        ("r1", True, None, {"MAX_WAIT": "0.7s"}, f"{MAX_WAIT_FORM} (got '0.7s')"),
        ("r1", True, None, {"MAX_WAIT": "5.5"}, f"{MAX_WAIT_FORM} (got '5.5')"),
        ("r1", True, None, {"LEARN_REPEAT": "yes"}, "LEARN_REPEAT must be 1 (learn the key repeat) or 0"),
    ],
    ids=[
        "digit", "dash", "empty", "no-terminal", "no-scheme", "no-port", "port-too-big", "https", "path",
        "max-wait-zero", "max-wait-unit", "max-wait-past-5-s", "learn-repeat-word",
    ],
)
def test_refuses_to_start_without_a_usable_name_terminal_master_address_or_window(
    name, stdin_is_terminal, uri, settings, complaint
):
    env = dict(os.environ, ROS_MASTER_URI=uri or f"http://127.0.0.1:{free_port()}", MAX_WAIT="", LEARN_REPEAT="")
    env.update(settings or {})
    master_fd, slave_fd = pty.openpty()
    try:
        done = subprocess.run(
            ["bash", str(REPO / "scripts" / "run"), name],
            stdin=slave_fd if stdin_is_terminal else subprocess.DEVNULL,
            capture_output=True,
            env=env,
            timeout=30,
        )
    finally:
        os.close(master_fd)
        os.close(slave_fd)
    assert done.returncode == 1
    assert complaint in done.stderr.decode()
    assert done.stdout.decode() == ""  # refused before installing, building or starting anything


def hold_up_until(run, done):
    """Types Up again and again, as key repeat does, on a thread, until done() is true."""
    return HeldKey(run, until=done, interval=0.01)


def rosnode_kill(master, name, pid):
    code, _, _ = xmlrpc.client.ServerProxy(master.lookup_node(f"/{name}_tavik_teleop")).shutdown("/test", "test")
    assert code == 1


def sigkill(master, name, pid):
    os.kill(pid, signal.SIGKILL)


@pytest.mark.parametrize(
    "end,verdict",
    [
        (rosnode_kill, "Stopped; the robot was last commanded zero speed."),
        # The run's reader receives the guard's zero, which the guard's warning in the log names.
        (sigkill, "Stopped; the robot was last commanded zero speed."),
    ],
    ids=["rosnode-kill", "SIGKILL"],
)
def test_tavik_teleop_ending_under_the_run_is_told_at_once_and_ends_the_run(master, run_factory, end, verdict):
    name = f"runk{end.__name__[:4]}"
    run = run_factory(name, master.uri)
    log = run.log_path()
    run.wait_output(r"press keys to start moving!", 60)
    teleop = started_pids(log.read_text())["tavik_teleop"]
    reader = CommandReader(master, f"{name}/set_motors", node=f"/{name}_tavik_teleop").start()
    ended = threading.Event()
    try:
        holding = hold_up_until(run, ended.is_set)
        reader.wait_change(UP, 0, 20)
        end(master, name, teleop)
        # tavik_teleop's own way out takes up to a second (its zero taken); the run looks every 0.2 s.
        run.wait_output(r"keys no longer drive anything", 3)
    finally:
        ended.set()
        reader.stop()
    holding.release()
    assert run.wait(30) != 0
    assert verdict in run.output()
    guard_zero = "the teleop is gone; commanded zero speed" in log.read_text()
    assert guard_zero == (end is sigkill)
    assert not alive(teleop)
    assert termios.tcgetattr(run.pty_slave) == run.settings_before


def test_keys_held_through_ctrl_c_are_neither_echoed_nor_left_for_the_shell(master, run_factory):
    """Up held through Ctrl-C, and a second Ctrl-C while the run stops: nothing is echoed, nothing is
    left for the shell to read (an arrow key there recalls a history line), the stop goes on."""
    run = run_factory("runecho", master.uri)
    log = run.log_path()
    run.wait_output(r"press keys to start moving!", 60)
    keyboard_ended = lambda: "run: the keyboard node ended" in log.read_text(errors="replace")  # noqa: E731
    typed_at_stop = len(run.output())
    reader = CommandReader(master, "runecho/set_motors", node="/runecho_tavik_teleop")
    given_up = threading.Event()
    try:
        reader.start()
        holding = hold_up_until(run, lambda: keyboard_ended() or given_up.is_set())
        reader.wait_change(UP, 0, 20)  # Up drives: the keys are being read when Ctrl-C comes
        run.write(b"\x03")
        holding.thread.join(30)
    finally:
        given_up.set()
        reader.stop()
    assert keyboard_ended(), "the keys were typed until the keyboard node had ended"
    run.write(b"\x03")
    assert run.wait(60) == 0
    after = run.output()[typed_at_stop:]
    assert "^[" not in after and "\x1b[A" not in after and "^C" not in after, f"keys echoed while stopping: {after!r}"
    pending = struct.unpack("i", fcntl.ioctl(run.pty_slave, termios.FIONREAD, b"\0\0\0\0"))[0]
    assert pending == 0, f"{pending} bytes of keys left for the shell to read"
    assert termios.tcgetattr(run.pty_slave) == run.settings_before
    assert "Stopped; the robot was last commanded zero speed." in after


def test_a_run_killed_by_sigkill_leaves_nothing_running(run_factory):
    port = free_port()
    run = run_factory("runkill", f"http://127.0.0.1:{port}")
    log = run.log_path()
    run.wait_output(r"press keys to start moving!", 60)
    script = run.script_pid()
    everything = set(descendants(script)) | set(started_pids(log.read_text()).values())
    os.kill(script, signal.SIGKILL)
    for pid in sorted(everything):
        wait_for(lambda: not alive(pid), 15, f"pid {pid} ({_comm(pid)}) to end after the run was killed")
    wait_for(lambda: not master_answers(f"http://127.0.0.1:{port}/"), 15, "the private master to go")
    assert "stopping: zero speed commanded" in log.read_text(errors="replace")


def _comm(pid):
    try:
        return pathlib.Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return "gone"


def test_a_dead_registration_of_the_name_is_named_with_its_remedy(master, run_factory):
    # A node that was killed stays registered: its XML-RPC address answers no more.
    dead_api = f"http://127.0.0.1:{free_port()}/"
    code, _, _ = xmlrpc.client.ServerProxy(master.uri).registerPublisher(
        "/rundead_tavik_teleop", "/rundead/set_motors", "motors/set_motors", dead_api
    )
    assert code == 1
    run = run_factory("rundead", master.uri)
    run.wait_output(r"press keys to start moving!", 60)
    assert "rundead_tavik_teleop, which no longer answers" in run.output()
    assert "rosnode cleanup" in run.output()
    assert stop_with_ctrl_c(run) == 0


def _asking(run, question):
    """Whether the run script is asking the graph question now (graph.py under it)."""
    for pid in descendants(run.script_pid()):
        args = command_line(pid)
        if any(arg.endswith(b"graph.py") for arg in args) and question.encode() in args:
            return True
    return False


def test_ctrl_c_while_the_run_waits_for_its_master_leaves_nothing_running(run_factory):
    """A port that takes connections and never answers: the private master started there never comes
    up, and the run keeps asking whether it does."""
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        port = silent.getsockname()[1]
        run = run_factory("runwait", f"http://127.0.0.1:{port}")
        run.wait_output("starting a private one there", START_TIMEOUT)
        log = next(pathlib.Path(run.log_dir).glob("*.log"))
        roscore = wait_for(lambda: started_pids(log.read_text()).get("roscore"), 10, "the master's pid in the log")
        wait_for(lambda: _asking(run, "answers"), 30, "the run to ask whether its master answers", interval=0.01)
        everything = set(descendants(run.script_pid())) | {roscore}
        status = stop_with_ctrl_c(run)
    assert status != 0
    output = run.output()
    assert "Traceback" not in output and "KeyboardInterrupt" not in output, output
    for pid in sorted(everything):
        wait_for(lambda: not alive(pid), 15, f"pid {pid} ({_comm(pid)}) to end after Ctrl-C")
    assert not session_members(roscore)
    assert f"stopped roscore (pid {roscore}" in log.read_text()


def kill_the_run(run):
    os.kill(run.script_pid(), signal.SIGKILL)


@pytest.mark.parametrize(
    "stop, at_its_end", [(stop_with_ctrl_c, True), (kill_the_run, False)], ids=["ctrl-c", "SIGKILL"]
)
def test_a_master_the_run_did_not_start_gets_its_parameters_back_as_they_were(master, run_factory, stop, at_its_end):
    """roslaunch sets tavik_teleop's rate, max_wait and learn_repeat over the user's own, the run's reader its
    private parameter, and roslaunch its server's address: each as the run found it once the run has
    ended, also when the run is killed outright (then once what it started has gone)."""
    name = "runparams"
    teleop = f"/{name}_tavik_teleop"
    master.set_param(f"{teleop}/rate", 50)
    master.set_param(f"{teleop}/note", "the user's own")
    try:
        before = master.param_tree()
        run = run_factory(name, master.uri)
        log = run.log_path()
        run.wait_output(r"press keys to start moving!", 60)
        during = master.param_tree()
        assert during[f"{name}_tavik_teleop"] == {
            "rate": 100,
            "max_wait": 0.5,
            "learn_repeat": True,
            "note": "the user's own",
        }
        assert during[f"{name}_run_command_reader"] == {"last_command": True}
        assert len(during["roslaunch"]["uris"]) == len(before["roslaunch"]["uris"]) + 1
        pids = started_pids(log.read_text())
        stop(run)
        if at_its_end:
            assert master.param_tree() == before
        for what, pid in pids.items():
            wait_for(lambda: not alive(pid), 30, f"{what} (pid {pid}) to end")
        wait_for(lambda: master.param_tree() == before, 10, "the parameters as the run found them")
    finally:
        master.delete_param(teleop)
