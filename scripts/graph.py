"""What `make run` and `make keys` ask of the graph behind ROS_MASTER_URI, over the master's XML-RPC.

Usage: /usr/bin/python3 graph.py QUESTION [ARGS]
  answers                   status 0 when a master answers
  local-address             "HOST PORT" of a master this machine can start, or why not (status 1)
  address                   this machine's address towards the master's host (nodes there connect back to it)
  node-state NODE           "running", "dead" (registered, its XML-RPC server does not answer) or "absent"
  subscribed TOPIC NODE     status 0 when NODE subscribes to TOPIC, else 1
  teleop-pid NAME PID SECS  the pid of NAME_tavik_teleop, a child of process PID, once it takes keys;
                            status 1 after SECS, 2 when process PID has ended
  params                    every parameter the master holds (what keep-params reads)
  teleop-window NAME        "LEARN MAX_WAIT" of NAME_tavik_teleop's parameters: learn_repeat as true or
                            false, max_wait in seconds (unset or out of range: false, 0.5); status 1 for values it refuses
  keep-params FILE PID NAME...
                            waits for SIGTERM, then for process PID (the run's roslaunch; - for none) to end, and
                            leaves each parameter or namespace NAME as FILE (params) has it: set back,
                            or deleted when it was not there; and deletes the addresses of roslaunch
                            servers registered since FILE that no longer answer
"""
import signal

# Started with SIGINT ignored (graph in scripts/lib/route.sh), so that Ctrl-C while Python starts and
# imports prints no traceback; from here on it ends a question at once and silently, as it ends any
# plain program, and the script that asked says what happens next.
signal.signal(signal.SIGINT, signal.SIG_DFL)

import os  # noqa: E402
import socket  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import urllib.parse  # noqa: E402
import xmlrpc.client  # noqa: E402

import teleop_table  # noqa: E402 (next to this file)
from ros_wire import ERRORS, MasterClient  # noqa: E402


def master():
    return MasterClient(os.environ["ROS_MASTER_URI"], "/vozevudu_run")


def answers():
    try:
        master().pid()
        return 0
    except ERRORS:
        return 1


def local_address():
    # The host must name an address of this machine, one a socket can be bound to.
    url = urllib.parse.urlparse(os.environ["ROS_MASTER_URI"])
    host = url.hostname or ""
    try:
        address = socket.gethostbyname(host)
    except OSError:
        print(f"its host {host!r} does not resolve to an address")
        return 1
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind((address, 0))
    except OSError:
        print(f"{host}{'' if address == host else f' ({address})'} is not an address of this machine")
        return 1
    print(host, url.port or 11311)
    return 0


def address():
    url = urllib.parse.urlparse(os.environ["ROS_MASTER_URI"])
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.connect((socket.gethostbyname(url.hostname or ""), url.port or 11311))
        print(probe.getsockname()[0])
    return 0


def subscribed(topic, node):
    return 0 if node in master().subscribers(topic) else 1


def node_state(node):
    suffix = "/" + node
    graph = master()
    names = [n for n in graph.nodes() if n == suffix or n.endswith(suffix)]
    if not names:
        print("absent")
    elif any(graph.node_pid(name) is not None for name in names):
        print("running")
    else:
        print("dead")
    return 0


def parent(pid):
    """The parent of a process, or None once it has ended (as a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            state, ppid = stat.read().rsplit(")", 1)[1].split()[:2]
    except (OSError, ValueError):
        return None
    return None if state == "Z" else int(ppid)


def teleop_pid(name, launcher, timeout):
    # Subscribed to the keys and answering as a child of the launcher: not a dead registration of
    # the same name, which the new node replaces.
    topic, node = f"/{name}{teleop_table.KEYS}", f"/{name}{teleop_table.TELEOP}"
    graph = master()
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if parent(launcher) is None:
            return 2
        try:
            pid = graph.node_pid(node) if node in graph.subscribers(topic) else None
            if pid is not None and parent(pid) == launcher:
                print(pid)
                return 0
        except ERRORS:
            pass
        time.sleep(0.1)
    return 1


def params():
    # XML-RPC's own encoding: every type a parameter can have comes back as it was.
    print(xmlrpc.client.dumps((master().param_tree(),), allow_none=True))
    return 0


def teleop_window(name):
    table = teleop_table.load()
    graph = master()
    found = subtree(graph.param_tree(), f"/{name}{teleop_table.TELEOP}") or {}
    learn, max_wait = found.get("learn_repeat", False), found.get("max_wait")
    if learn in (0, 1) and not isinstance(learn, float):
        learn = bool(learn)
    if not isinstance(learn, bool) or isinstance(max_wait, bool) or not isinstance(max_wait, (int, float, type(None))):
        return 1
    window = table.window(max_wait)
    if window is None:
        # tavik_teleop refuses a window outside the key table's range: it keeps its own.
        window = table.max_wait
    print(f"{str(learn).lower()} {window:g}")
    return 0


def subtree(tree, name):
    """The parameter or namespace name in a parameter tree, or None when it is not there."""
    for part in name.strip("/").split("/"):
        if not isinstance(tree, dict) or part not in tree:
            return None
        tree = tree[part]
    return tree


# Where each roslaunch registers the address of its XML-RPC server, and leaves it when it ends.
LAUNCH_SERVERS = "/roslaunch/uris"


def server_answers(uri):
    try:
        xmlrpc.client.ServerProxy(uri).get_pid()
        return True
    except ERRORS:
        return False


def keep_params(path, launcher, *names):
    # Stopped by the run's cleanup, or by the run's death (its SIGTERM on parent death).
    stops = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}
    signal.pthread_sigmask(signal.SIG_BLOCK, stops)
    with open(path) as saved:
        before = xmlrpc.client.loads(saved.read())[0][0]
    signal.sigwait(stops)
    # Until roslaunch has gone, its server answers; it ends its nodes first, in a few seconds.
    deadline = time.monotonic() + 30
    while launcher != "-" and parent(int(launcher)) is not None and time.monotonic() < deadline:
        time.sleep(0.1)
    graph = master()
    now = graph.param_tree()
    for name in names:
        old, new = subtree(before, name), subtree(now, name)
        if old is None and new is not None:
            graph.delete_param(name)
        elif old is not None and old != new:
            graph.set_param(name, old)
    known = subtree(before, LAUNCH_SERVERS) or {}
    for key, uri in (subtree(now, LAUNCH_SERVERS) or {}).items():
        if key not in known and not server_answers(uri):
            graph.delete_param(f"{LAUNCH_SERVERS}/{key}")
    return 0


QUESTIONS = {
    "answers": answers,
    "local-address": local_address,
    "address": address,
    "node-state": node_state,
    "subscribed": subscribed,
    "teleop-pid": lambda name, launcher, timeout: teleop_pid(name, int(launcher), float(timeout)),
    "params": params,
    "teleop-window": teleop_window,
    "keep-params": keep_params,
}


def main(question="", *args):
    socket.setdefaulttimeout(2)
    if question not in QUESTIONS:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        return QUESTIONS[question](*args)
    except ERRORS as e:
        print(f"cannot reach the master at {os.environ['ROS_MASTER_URI']}: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
