"""Soak: both nodes on a private master for SOAK_MINUTES (default 10), a fast subscriber reading every
command, a cursor key typed into the keyboard node's terminal every SOAK_KEY_SECONDS (default 3).

At the end it prints the figures and exits 1 if a node crashed, a key did not drive, a command
outside the four key rows and zero appeared, or a node did not end with status 0 on SIGINT.
Run it with `make soak` (test/soak/run puts the test support, test/support, and scripts/ on
PYTHONPATH); it is not part of `make test`.
"""
import os
import sys
import time

from vozevudu_testing.folders import temporary_folders_in
from vozevudu_testing.graph import Master
from vozevudu_testing.keys import CURSOR, DOWN, LEFT, RIGHT, STOPPED, UP
from vozevudu_testing.processes import Process, resident_kib
from vozevudu_testing.tcpros import CommandReader
from vozevudu_testing.waiting import wait_for

KEYS = [(CURSOR[speeds], speeds) for speeds in (UP, DOWN, RIGHT, LEFT)]
NAME = "soak"


def main():
    minutes = float(os.environ.get("SOAK_MINUTES", "10"))
    key_every = float(os.environ.get("SOAK_KEY_SECONDS", "3"))
    sample_every = float(os.environ.get("SOAK_SAMPLE_SECONDS", "30"))
    master = Master().start()
    teleop = keyboard = reader = None
    failures = []
    figures = {}
    try:
        teleop = Process(master, "tavik_teleop", NAME)
        keyboard = Process(master, "tavik_teleop_userinput", NAME, tty=True)
        reader = CommandReader(master, f"{NAME}/set_motors", f"/{NAME}_tavik_teleop").start()
        reader.wait_latest(STOPPED)
        wait_for(
            lambda: f"/{NAME}_tavik_teleop_userinput" in master.publishers(f"/{NAME}/teleop_input"),
            15,
            "the keyboard node to advertise",
        )
        # The first key can be typed before the two nodes have connected: repeat it until it drives.
        wait_for(
            lambda: keyboard.write(KEYS[0][0]) or reader.snapshot()[1] == UP, 15, "the first key", 0.2
        )
        reader.wait_latest(STOPPED)

        rss = {"tavik_teleop": [], "tavik_teleop_userinput": []}

        def sample():
            for label, proc in (("tavik_teleop", teleop), ("tavik_teleop_userinput", keyboard)):
                rss[label].append(resident_kib(proc.pid))

        sample()
        start = time.monotonic()
        start_count = reader.snapshot()[0]
        start_published = reader.published()
        reader.reset_gap()
        end = start + minutes * 60
        next_sample = start + sample_every
        presses = drove = stopped = 0
        while time.monotonic() < end:
            for proc, label in ((teleop, "tavik_teleop"), (keyboard, "tavik_teleop_userinput")):
                if proc.proc.poll() is not None:
                    failures.append(f"{label} ended with status {proc.proc.returncode}")
            if failures:
                break
            keys, speeds = KEYS[presses % len(KEYS)]
            presses += 1
            keyboard.write(keys)
            try:
                reader.wait_latest(speeds, 5)
                drove += 1
                reader.wait_latest(STOPPED, 5)
                stopped += 1
            except AssertionError as e:
                failures.append(f"key {presses}: {e}")
            if time.monotonic() >= next_sample:
                sample()
                next_sample += sample_every
            pause = min(key_every, max(0.0, end - time.monotonic()))
            time.sleep(pause)  # the pace of the typing, not a synchronisation
        elapsed = time.monotonic() - start
        sample()
        count = reader.snapshot()[0] - start_count
        unexpected = reader.unexpected_commands()
        if unexpected:
            failures.append(f"{len(unexpected)} unexpected commands, first {unexpected[0].hex()}")
        if reader.bad_frames:
            failures.append(f"{reader.bad_frames} frames of the wrong length")
        if drove != presses:
            failures.append(f"{presses - drove} of {presses} keys did not drive")
        if any(v is None for values in rss.values() for v in values):
            failures.append("a node was gone when its memory was sampled")
        figures.update(
            minutes=elapsed / 60,
            presses=presses,
            drove=drove,
            stopped=stopped,
            commands=count,
            published=reader.published() - start_published,
            rate=count / elapsed if elapsed else 0.0,
            max_gap=reader.gap(),
            bytes_in=reader.bytes_in,
            changes=len(reader.snapshot()[2]),
            rss=rss,
            sample_every=sample_every,
        )
    finally:
        if reader:
            reader.stop()
        statuses = {}
        for label, proc in (("tavik_teleop", teleop), ("tavik_teleop_userinput", keyboard)):
            if proc:
                statuses[label] = proc.stop()
        master.stop()
    for label, status in statuses.items():
        if status != 0:
            failures.append(f"{label} ended with status {status} on SIGINT")
    figures["statuses"] = statuses
    report(figures, failures)
    return 1 if failures else 0


def report(figures, failures):
    print("soak figures")
    if "presses" in figures:
        print(f"  duration                 {figures['minutes']:.1f} min")
        print(f"  keys typed / drove / stopped  {figures['presses']} / {figures['drove']} / {figures['stopped']}")
        print(f"  commands received        {figures['commands']} ({figures['rate']:.0f}/s)")
        print(f"  commands published       {figures['published']} (roscpp sequence numbers)")
        print(f"  bytes received           {figures['bytes_in']}")
        print(f"  distinct command runs    {figures['changes']}")
        print(f"  longest pause in stream  {figures['max_gap'] * 1000:.1f} ms")
        for label, values in figures["rss"].items():
            print(
                f"  {label:<24} resident start {values[0]} KiB, end {values[-1]} KiB,"
                f" max {max(v or 0 for v in values)} KiB ({len(values)} samples)"
            )
            print(f"    every {figures['sample_every']:.0f} s: {' '.join(str(v) for v in values)}")
    print(f"  exit statuses on SIGINT  {figures.get('statuses')}")
    for failure in failures:
        print(f"  FAIL: {failure}")
    print("soak: " + ("FAILED" if failures else "passed"))


if __name__ == "__main__":
    with temporary_folders_in():
        status = main()
    sys.exit(status)
