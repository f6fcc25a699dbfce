"""Hosts for tests of several machines: network namespaces on one switch (a bridge in a namespace of
its own), each with its own address in 10.200.N.0/24, made by the test and removed afterwards.

Programs run on a host through `ip netns exec`, which enters the namespace and executes the program
in place, so the process id is the program's own and it is stopped by that id. The test process
reaches a host's network through a thread that has entered its namespace (setns applies to the
calling thread only, and to the threads it starts).
"""
import ctypes
import os
import queue
import shutil
import socket
import subprocess
import tempfile
import threading

from .graph import KeySender, Master
from .processes import Process, installed
from .waiting import wait_for

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def run(*args, ns=None, check=True):
    command = (["ip", "netns", "exec", ns] if ns else []) + list(args)
    done = subprocess.run(command, capture_output=True, text=True, timeout=20)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)}: {done.stderr.strip()}")
    return done


def unavailable():
    """Why namespaces cannot be made here, or None."""
    if os.geteuid() != 0:
        return "needs root to make network namespaces"
    if not shutil.which("ip"):
        return "ip (iproute2) is not installed"
    probe = f"vz{os.getpid()}probe"
    made = run("ip", "netns", "add", probe, check=False)
    if made.returncode != 0:
        return f"ip netns is unavailable: {made.stderr.strip()}"
    run("ip", "netns", "del", probe, check=False)
    return None


class Inside:
    """A thread in a host's network namespace that runs the callables given to call()."""

    def __init__(self, ns):
        self._jobs = queue.Queue()
        ready = queue.Queue()
        self.thread = threading.Thread(target=self._serve, args=(ns, ready), daemon=True)
        self.thread.start()
        error = ready.get(timeout=10)
        if error:
            raise OSError(error)

    def _serve(self, ns, ready):
        fd = os.open(f"/run/netns/{ns}", os.O_RDONLY)
        try:
            if _libc.setns(fd, CLONE_NEWNET) != 0:
                ready.put(f"setns {ns}: {os.strerror(ctypes.get_errno())}")
                return
        finally:
            os.close(fd)
        ready.put(None)
        while True:
            job = self._jobs.get()
            if job is None:
                return
            fn, args, answer = job
            try:
                answer.put((True, fn(*args)))
            except BaseException as e:  # handed back to the caller's thread
                answer.put((False, e))

    def call(self, fn, *args, timeout=60):
        if threading.current_thread() is self.thread:
            return fn(*args)
        answer = queue.Queue()
        self._jobs.put((fn, args, answer))
        ok, value = answer.get(timeout=timeout)
        if not ok:
            raise value
        return value

    def close(self):
        self._jobs.put(None)
        self.thread.join(5)


class Host:
    """A host of a Network: its namespace, its address, and the environment of programs on it."""

    def __init__(self, network, name, ns, address):
        self.network = network
        self.name = name
        self.ns = ns
        self.address = address
        self.prefix = ("ip", "netns", "exec", ns)
        self.env = dict(network.env, ROS_IP=address, ROS_HOME=tempfile.mkdtemp(prefix=f"vozevudu-{name}-"))

    def run(self, *args, check=True):
        return run(*args, ns=self.ns, check=check)

    def start(self, program, *args, **options):
        """A program on this host (processes.Process, with its options), stopped with the network."""
        process = Process(self, program, *args, prefix=self.prefix, **options)
        self.network.processes.append(process)
        return process

    def key_sender(self, name):
        """A graph.KeySender on this host, once tavik_teleop has connected to it."""
        sender = KeySender(self, name, prefix=self.prefix)
        self.network.processes.append(sender)
        return sender.wait_ready()


class _Made:
    """A context manager: _make() on the way in, close() on every way out, a failed _make() too."""

    def __enter__(self):
        try:
            self._make()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()


class Network(_Made):
    """Hosts named in roles, on one switch; the master runs on the first. Use as a context manager:
    everything it made is removed on the way out, whatever happened."""

    MASTER_PORT = 11311

    def __init__(self, roles):
        self.tag = f"vz{os.getpid()}"
        self.subnet = f"10.200.{os.getpid() % 250}"
        self.switch = f"{self.tag}sw"
        self.namespaces = []
        self.processes = []
        self.inside = {}
        self.master_uri = f"http://{self.subnet}.1:{self.MASTER_PORT}/"
        self.env = dict(os.environ, ROS_MASTER_URI=self.master_uri, ROSCONSOLE_STDOUT_LINE_BUFFERED="1")
        self.env.pop("ROS_HOSTNAME", None)
        self.roles = roles
        self.hosts = {}

    def _add_namespace(self, ns):
        run("ip", "netns", "add", ns)
        self.namespaces.append(ns)
        run("ip", "link", "set", "lo", "up", ns=ns)

    def _make(self):
        self._add_namespace(self.switch)
        run("ip", "link", "add", "br0", "type", "bridge", ns=self.switch)
        run("ip", "link", "set", "br0", "up", ns=self.switch)
        for index, role in enumerate(self.roles):
            ns = f"{self.tag}{role}"
            self._add_namespace(ns)
            port = f"p{index}"
            run("ip", "link", "add", "eth0", "netns", ns, "type", "veth", "peer", "name", port, "netns", self.switch)
            run("ip", "link", "set", port, "master", "br0", ns=self.switch)
            run("ip", "link", "set", port, "up", ns=self.switch)
            address = f"{self.subnet}.{index + 1}"
            run("ip", "addr", "add", f"{address}/24", "dev", "eth0", ns=ns)
            run("ip", "link", "set", "eth0", "up", ns=ns)
            self.hosts[role] = Host(self, role, ns, address)

    def __getitem__(self, role):
        return self.hosts[role]

    def inside_host(self, role):
        """The thread through which the test process works on role's network."""
        if role not in self.inside:
            self.inside[role] = Inside(self.hosts[role].ns)
        return self.inside[role]

    def close(self):
        for process in reversed(self.processes):
            try:
                process.stop()
            except Exception:  # removing the namespaces below must happen all the same
                pass
        for inside in self.inside.values():
            inside.close()
        for ns in reversed(self.namespaces):
            run("ip", "netns", "del", ns, check=False)
        self.namespaces = []

    def leftovers(self):
        """Namespaces of this network still present (for the check that cleaning up worked)."""
        listed = run("ip", "netns", "list").stdout.split()
        return [name for name in listed if name.startswith(self.tag)]


class NetMaster(Master):
    """roscore on a host of a Network; its API is reached from inside another host."""

    def __init__(self, network, role, via):
        super().__init__(port=network.MASTER_PORT)
        self.network = network
        self.host = network[role]
        self.via = network.inside_host(via)
        self.uri = network.master_uri
        self.env = dict(self.host.env)

    def start(self):
        self.process = self.host.start(installed("roscore"), "-p", self.port)
        wait_for(lambda: self.via.call(self.answers), 30, "the master to answer", 0.1)
        return self

    def system_state(self):
        return self.via.call(super().system_state)

    def lookup_node(self, name):
        return self.via.call(super().lookup_node, name)


# /etc/hosts as Debian's installer writes it: localhost is ::1 first, then 127.0.0.1.
DEBIAN_HOSTS = """127.0.0.1	localhost
127.0.1.1	{hostname}

# The following lines are desirable for IPv6 capable hosts
::1     localhost ip6-localhost ip6-loopback
ff02::1 ip6-allnodes
ff02::2 ip6-allrouters
"""


def _enter(fd):
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), f"setns: {os.strerror(ctypes.get_errno())}")


class StockHosts(_Made):
    """A machine set up as Debian sets one up: a network namespace with loopback alone, whose
    /etc/hosts is Debian's stock file for the programs started there with prefix (`ip netns exec`
    bind-mounts /etc/netns/NAME/hosts over /etc/hosts). Use as a context manager: inside it, the
    calling thread, and the threads it starts, are in the namespace too; on the way out, whatever
    happened, the thread is back in its own, and the namespace and its folder in /etc/netns are gone.
    """

    def __init__(self):
        self.ns = f"vz{os.getpid()}stock"
        self.folder = f"/etc/netns/{self.ns}"
        self.prefix = ("ip", "netns", "exec", self.ns)
        self._made_etc_netns = not os.path.isdir("/etc/netns")
        self._own = None

    def _make(self):
        os.makedirs(self.folder, exist_ok=True)
        with open(f"{self.folder}/hosts", "w") as hosts:
            hosts.write(DEBIAN_HOSTS.format(hostname=socket.gethostname()))
        run("ip", "netns", "add", self.ns)
        run("ip", "link", "set", "lo", "up", ns=self.ns)
        self._own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        fd = os.open(f"/run/netns/{self.ns}", os.O_RDONLY)
        try:
            _enter(fd)
        finally:
            os.close(fd)

    def localhost_addresses(self):
        """The addresses a program there gets for localhost, in the resolver's order."""
        ordered = []
        for line in run("getent", "ahosts", "localhost", ns=self.ns).stdout.splitlines():
            if line.split()[0] not in ordered:
                ordered.append(line.split()[0])
        return ordered

    def close(self):
        if self._own is not None:
            _enter(self._own)
            os.close(self._own)
            self._own = None
        run("ip", "netns", "del", self.ns, check=False)
        shutil.rmtree(self.folder, ignore_errors=True)
        if self._made_etc_netns:
            try:
                os.rmdir("/etc/netns")
            except OSError:
                pass

    def leftovers(self):
        """What of this machine is still there (for the check that cleaning up worked)."""
        listed = run("ip", "netns", "list").stdout.split()
        return [name for name in listed if name == self.ns] + ([self.folder] if os.path.exists(self.folder) else [])


class LocalhostMaster(Master):
    """roscore at http://localhost:PORT/ on a StockHosts machine, as `make run` starts a private one
    by default (ROS_HOSTNAME=localhost: it listens on 127.0.0.1 alone); the programs given it as their
    master run on that machine, with the same settings."""

    def __init__(self, machine, **options):
        super().__init__(**options)
        self.uri = f"http://localhost:{self.port}/"
        self.env.update(ROS_MASTER_URI=self.uri, ROS_HOSTNAME="localhost")
        self.env.pop("ROS_IP", None)
        self.process_prefix = machine.prefix
