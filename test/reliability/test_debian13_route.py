"""`make test-debian13` (scripts/test-debian13) as a supervisor ends it, in a real chroot: one made of
this machine's own programs (bash, env, sleep) in place of a debootstrapped Debian 13, whose `make`
stands for the suite and runs until it is stopped. Killed outright (SIGKILL), the run leaves nothing
running inside and nothing mounted; a second run while one holds the chroot is refused; on a
machine whose / is a shared mount (systemd's default, made here in a mount namespace of the test's
own) the chroot's /dev/pts bind does not pass to the machine's /dev/pts. Root only."""
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile

import pytest

from vozevudu_testing.processes import alive, process_stats
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.workspace import REPO

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="needs root: chroot and mounts")

PROGRAMS = ("bash", "dash", "env", "sleep")
# The suite of the chroot: it says it runs, then runs until stopped.
MAKE = "#!/bin/sh\necho 'make test: running'\nexec sleep 600\n"


def copy_with_libraries(root, program):
    path = shutil.which(program, path="/usr/bin:/bin")
    needed = [path]
    for line in subprocess.run(["ldd", path], capture_output=True, text=True, check=True).stdout.splitlines():
        words = [word for word in line.split() if word.startswith("/")]
        needed += words[:1]
    for source in needed:
        target = root / source.lstrip("/")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(source, target)


def make_root(folder):
    root = folder / "debian13"
    for part in ("usr/bin", "usr/sbin", "usr/lib", "usr/lib64", "etc", "root", "proc", "sys", "dev", "run", "tmp"):
        (root / part).mkdir(parents=True, exist_ok=True)
    for link in ("bin", "sbin", "lib", "lib64"):
        (root / link).symlink_to(f"usr/{link}")
    for program in PROGRAMS:
        copy_with_libraries(root, program)
    (root / "usr/bin/sh").symlink_to("dash")
    for name, text in (("make", MAKE), ("dpkg", "#!/bin/sh\nexit 0\n")):
        (root / "usr/bin" / name).write_text(text)
        (root / "usr/bin" / name).chmod(0o755)
    (root / "etc/debian_version").write_text("13.0\n")
    return root


def inside(root):
    """The processes whose root is the chroot's folder. Told by the folder itself, not by its path:
    where the test runs in a chroot, a process in a mount namespace of its own (the shared-root run)
    shows its root by the path from the machine's /, which is not the path the test knows."""
    folder = os.stat(root)
    found = []
    for pid, _ in process_stats():
        try:
            their = os.stat(f"/proc/{pid}/root")
        except OSError:
            continue
        if (their.st_dev, their.st_ino) == (folder.st_dev, folder.st_ino):
            found.append(pid)
    return [pid for pid in found if alive(pid)]


def mounts_under(root, pid="self"):
    """The mount points at or below root, as process pid sees them."""
    try:
        lines = pathlib.Path(f"/proc/{pid}/mountinfo").read_text().splitlines()
    except OSError:
        return []
    points = [line.split()[4] for line in lines]
    return [point for point in points if point == str(root) or point.startswith(f"{root}/")]


def dev_pts_mounts(pid):
    lines = pathlib.Path(f"/proc/{pid}/mountinfo").read_text().splitlines()
    return [line.split()[4] for line in lines].count("/dev/pts")


@pytest.fixture
def chroot():
    """A chroot of this machine's programs in a folder outside the tests' own (which are removed
    recursively, and must never be while something is mounted in them); whatever a failed test left
    in it stopped and unmounted before it goes."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="vozevudu-debian13-", dir="/var/tmp"))
    root = folder / "debian13"
    try:
        yield make_root(folder)
    finally:
        for pid in inside(root) if root.is_dir() else []:
            os.kill(pid, signal.SIGKILL)
        if root.is_dir() and mounts_under(root):
            subprocess.run(["umount", "-R", "-l", str(root)], capture_output=True)
        assert not root.is_dir() or not mounts_under(root), "mounts left: the folder stays"
        subprocess.run(["rm", "-rf", "--one-file-system", str(folder)], check=True)


def start_run(root, folder, prefix=()):
    out = open(folder / "out", "wb")
    with out:
        return subprocess.Popen(
            [*prefix, "bash", str(REPO / "scripts" / "test-debian13")],
            env=dict(os.environ, VOZEVUDU_DEBIAN13_ROOT=str(root), PATH="/usr/bin:/bin:/usr/sbin:/sbin"),
            stdin=subprocess.DEVNULL,
            stdout=out,
            stderr=subprocess.STDOUT,
            start_new_session=True,
        )


def end_group(run):
    """The run and every process of its group (it leads one of its own), by SIGKILL: the kernel hands
    out a group's id to no new process while one of the group lives."""
    try:
        os.killpg(run.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    if run.poll() is None:
        run.wait(10)


def suite_runs(root, folder):
    wait_for(
        lambda: "make test: running" in (folder / "out").read_text(errors="replace") and inside(root),
        60,
        "the chroot's make test to run",
    )


def test_a_run_killed_outright_leaves_nothing_running_or_mounted(chroot):
    folder = chroot.parent
    run = start_run(chroot, folder)
    try:
        suite_runs(chroot, folder)
        assert mounts_under(chroot)
        run.kill()
        run.wait(10)
        wait_for(lambda: not inside(chroot), 20, "the processes inside the chroot to end after SIGKILL")
        wait_for(lambda: not mounts_under(chroot), 20, "the chroot's mounts to go after SIGKILL")
    finally:
        end_group(run)


def test_on_a_shared_root_the_chroots_dev_pts_stays_inside_and_one_run_at_a_time(chroot):
    """In a mount namespace whose / is shared, as systemd sets it up, the chroot's /dev and
    /dev/pts binds add no mount to the namespace's own /dev/pts; a second run meanwhile is refused;
    SIGTERM then ends the run whole."""
    folder = chroot.parent
    found = dev_pts_mounts("self")  # the namespace starts with this process's mounts
    run = start_run(chroot, folder, prefix=("unshare", "--mount", "--propagation", "shared"))
    try:
        suite_runs(chroot, folder)
        assert dev_pts_mounts(run.pid) == found, "the chroot's /dev/pts bind reached /dev/pts"
        # A second run while the first holds the chroot: refused, and the first goes on.
        second = subprocess.run(
            ["bash", str(REPO / "scripts" / "test-debian13")],
            env=dict(os.environ, VOZEVUDU_DEBIAN13_ROOT=str(chroot)),
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert second.returncode == 1 and "another run uses" in second.stderr, second.stderr
        assert inside(chroot)
        run.send_signal(signal.SIGTERM)
        assert run.wait(30) == 143
        assert not inside(chroot)
    finally:
        end_group(run)
