"""A slow link for tests of several machines and for the link bench: one host of a netns.Network
reaches the switch through wirefilter (Debian's vde2), which limits the bandwidth and delays each
direction, as Wi-Fi between an operator's laptop and a robot would. The kernel here has no netem,
so the link is made in user space:

    host eth0 = port pN -- bridge brlN -- tap taN -- vde_switch (hub) -- wirefilter -- tap tbN -- br0

Both programs run in the switch's namespace, started here and stopped by their process ids with the
network (they are added to its processes, which it stops before it removes the namespaces).
"""
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from . import netns
from .processes import Process, installed
from .tcpros import tcp_sockets
from .waiting import wait_for

TOOLS = {"vde_switch": "vde-switch", "wirefilter": "vde2"}
CONGESTION_SYSCTL = "net.ipv4.tcp_congestion_control"


def unavailable():
    """Why a slow link cannot be made here, or None."""
    reason = netns.unavailable()
    if reason:
        return reason
    missing = [package for tool, package in TOOLS.items() if not shutil.which(tool)]
    if missing:
        return f"the emulated link needs Debian's {' and '.join(missing)} (apt-get install {' '.join(missing)})"
    return None


def bandwidth_option(mbit_per_s):
    """wirefilter's -b takes bytes per second (its K and M suffixes are powers of two)."""
    return str(int(mbit_per_s * 1_000_000 / 8))


def start_in_switch(network, *args):
    """vde_switch or wirefilter in the switch's namespace, stopped with the network. Both read
    management commands from standard input and end when it closes, so it stays a pipe held open
    here."""
    process = Process(
        None,
        installed(args[0]),
        *args[1:],
        stdin=subprocess.PIPE,
        prefix=("ip", "netns", "exec", network.switch),
        stop_signal=signal.SIGTERM,
    )
    network.processes.append(process)
    return process


class Link:
    """Puts role's link through a wirefilter with mbit_per_s each way and delay_ms added each way."""

    def __init__(self, network, role, mbit_per_s, delay_ms):
        self.network = network
        self.role = role
        self.mbit_per_s = mbit_per_s
        self.delay_ms = delay_ms
        self.dir = tempfile.mkdtemp(prefix="vozevudu-link-")
        index = network.roles.index(role)
        port, bridge, tap_a, tap_b = f"p{index}", f"brl{index}", f"ta{index}", f"tb{index}"
        sw = network.switch
        netns.run("ip", "link", "add", bridge, "type", "bridge", ns=sw)
        netns.run("ip", "link", "set", port, "nomaster", ns=sw)
        netns.run("ip", "link", "set", port, "master", bridge, ns=sw)
        for tap, master in ((tap_a, bridge), (tap_b, "br0")):
            netns.run("ip", "tuntap", "add", "dev", tap, "mode", "tap", ns=sw)
            netns.run("ip", "link", "set", tap, "master", master, ns=sw)
            netns.run("ip", "link", "set", tap, "up", ns=sw)
        netns.run("ip", "link", "set", bridge, "up", ns=sw)
        switch_dir = os.path.join(self.dir, "switch")
        start_in_switch(network, "vde_switch", "--hub", "--tap", tap_a, "--sock", switch_dir)
        wait_for(lambda: os.path.exists(os.path.join(switch_dir, "ctl")), 10, "vde_switch to listen", 0.02)
        start_in_switch(
            network, "wirefilter", "-v", f"{switch_dir}:tap://{tap_b}", "-d", delay_ms, "-b", bandwidth_option(mbit_per_s)
        )
        network.processes.append(self)  # its folder goes when the network is closed

    def stop(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def round_trip_ms(self, peer_role, timeout=15.0):
        """Waits until the host reaches the peer across the link; returns the round trip in ms, the
        median time of a few TCP connects (SYN out, SYN-ACK back)."""
        peer = self.network[peer_role]
        listener = self.network.inside_host(peer_role).call(_listener, peer.address)
        try:
            times = self.network.inside_host(self.role).call(_connect_times, listener.getsockname(), timeout)
        finally:
            listener.close()
        return sorted(times)[len(times) // 2] * 1000


def _listener(address):
    listener = socket.socket()
    listener.bind((address, 0))
    listener.listen(8)
    return listener


def _connect_times(address, timeout, count=5):
    deadline = time.monotonic() + timeout
    times = []
    while len(times) < count:
        started = time.monotonic()
        try:
            with socket.create_connection(address, timeout=2):
                times.append(time.monotonic() - started)
        except OSError:
            if time.monotonic() > deadline:
                raise AssertionError(f"no connection across the link to {address}") from None
            time.sleep(0.1)
    return times


def set_congestion_control(network, name):
    """Makes name the congestion control of new TCP sockets on every host; returns it."""
    for host in network.hosts.values():
        host.run("sysctl", "-q", "-w", f"{CONGESTION_SYSCTL}={name}")
    return name


def congestion_control(host):
    return host.run("sysctl", "-n", CONGESTION_SYSCTL).stdout.strip()


def sockets(host, local_port):
    """tcpros.tcp_sockets on host (a netns.Host, or anything with a prefix of () for here)."""
    return tcp_sockets(local_port, host.prefix)
