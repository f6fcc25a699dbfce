"""A held key and a tap in a real terminal that reports key releases: the stop at the key-up, beside
the learned key repeat and the fixed window, in one run. Figures only; nothing here passes or fails
on time. Run through make bench with BENCH_MODE=keyup (bench.py hands over).

For each repeat setting (a row), a fresh Xvfb display with that key repeat (-ardelay, -arinterval)
and kitty on it (software OpenGL), running tavik_teleop_userinput bk _key_release:=true; keys are X
key press and release events (XTest), as a keyboard sends them. Three tavik_teleop at 100 commands
a second, as the launch file starts them, take that one keyboard node's keys, so that every kind
reads the very same bytes:

- "key-up": bk, _learn_repeat:=true, which also takes the releases (bk/teleop_release);
- "learned": bl, _learn_repeat:=true, its bl/teleop_input remapped to bk's and no releases;
- "fixed": bx, the fixed 0.5 s window, keys from bk's topic too.

A fast reader (raw TCPROS) of each one's commands. Each row: BENCH_KEYUP_HOLDS (default 10) holds
of 2 s, the first of the row's fresh tavik_teleop included, each from idle after a pause of 0.3 to
0.6 s; then BENCH_KEYUP_TAPS (default 10) taps, the key down 60 to 150 ms. Reported per kind:

- release to zero: from the X key-up (the moment before it is sent) to the first zero command the
  reader received, p50 / max, over the holds;
- breaks per hold: zero commands received between the hold's first drive command and its key-up,
  the first hold's apart and the most of any other;
- a tap's drive time against the time the key was down: from the first drive command to the first
  zero, minus key-up less key-down, p50 (min to max).

Rows: 0.50 s / 33 ms (GNOME, Windows) and 0.66 s / 40 ms (Xorg). It also draws the first hold of
the Xorg row, the three kinds one above the other (plots.py, keyup.png), into BENCH_PLOTS.
"""
import os
import random
import sys
import time

import measuring  # next to this file
from vozevudu_testing.folders import temporary_folders_in
from vozevudu_testing.graph import Master
from vozevudu_testing.keys import STOPPED, UP
from vozevudu_testing.kitty import KittyOnXvfb
from vozevudu_testing.processes import Process
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.workspace import BIN

HOLDS = int(os.environ.get("BENCH_KEYUP_HOLDS", "10"))
TAPS = int(os.environ.get("BENCH_KEYUP_TAPS", "10"))
HOLD = 2.0
WAIT = 10.0
KEYBOARD = "bk"
REPORTS = b"this terminal reports key releases"
# kind: (robot name, tavik_teleop's arguments)
KINDS = {
    "key-up": ("bk", ("_rate:=100", "_learn_repeat:=true")),
    "learned": ("bl", ("_rate:=100", "_learn_repeat:=true", f"bl/teleop_input:=/{KEYBOARD}/teleop_input")),
    "fixed": ("bx", ("_rate:=100", f"bx/teleop_input:=/{KEYBOARD}/teleop_input")),
}
# (what, delay s, interval s)
ROWS = [("0.50 s / 33 ms (GNOME, Windows)", 0.50, 0.033), ("0.66 s / 40 ms (Xorg)", 0.66, 0.040)]
PICTURED = "0.66 s / 40 ms (Xorg)"


class Row:
    """One repeat setting's terminal, keyboard node, three tavik_teleop and their readers."""

    def __init__(self, master, delay, interval):
        self.master = master
        self.teleops = {}
        self.consumers = {}
        self.kitty = None
        try:
            for kind, (name, args) in KINDS.items():
                self.teleops[kind] = Process(master, BIN / "tavik_teleop", name, *args)
            self.kitty = KittyOnXvfb(
                [str(BIN / "tavik_teleop_userinput"), KEYBOARD, "_key_release:=true"], master.env, (delay, interval)
            )
            keyboard = f"/{KEYBOARD}_tavik_teleop_userinput"
            for kind, (name, _) in KINDS.items():
                master.wait_sending(keyboard, f"/{KEYBOARD}/teleop_input", f"/{name}_tavik_teleop", 30)
            self.kitty.wait_dump(b"press keys to start moving!", 30)
            self.releases = REPORTS in self.kitty.dump()
            if self.releases:
                master.wait_sending(keyboard, f"/{KEYBOARD}/teleop_release", f"/{KEYBOARD}_tavik_teleop", 30)
            else:
                print("# this terminal's keyboard node reports no key releases", file=sys.stderr, flush=True)
            for kind, (name, _) in KINDS.items():
                self.consumers[kind] = measuring.Consumer(master, "raw", f"/{name}/set_motors", f"/{name}_tavik_teleop")
                if not self.consumers[kind].ready.wait(30):
                    raise RuntimeError(f"the reader of {name} never got a command")
        except BaseException:
            self.stop()
            raise

    def idle(self):
        for kind, consumer in self.consumers.items():
            wait_for(lambda: consumer.latest() in (None, STOPPED), WAIT, f"{kind} to be idle")

    def key(self, seconds):
        """Up down for seconds; (marks, key-down ns, key-up ns)."""
        marks = {kind: consumer.mark() for kind, consumer in self.consumers.items()}
        down = self.kitty.press("Up")
        time.sleep(max(0.0, (down + seconds * 1e9 - measuring.now_ns()) / 1e9))
        up = self.kitty.release("Up")
        return marks, down, up

    def traces(self, marks, down, up):
        """{kind: (first drive ns, first zero after the key-up ns, breaks, changes)}."""
        found = {}
        for kind, consumer in self.consumers.items():
            moving = consumer.change_after(marks[kind], UP, WAIT)
            if moving is None:
                raise RuntimeError(f"{kind} never drove")
            first = moving[1][0]

            def stopped():
                with consumer.lock:
                    return next((c[0] for c in consumer.changes[marks[kind] :] if c[2] == STOPPED and c[0] > up), None)

            stop = wait_for(stopped, WAIT, f"{kind}'s zero")
            with consumer.lock:
                changes = consumer.changes[marks[kind] :]
            breaks = sum(1 for mono, _, speeds in changes if speeds == STOPPED and first < mono <= up)
            found[kind] = (first, stop, breaks, [(mono, list(speeds)) for mono, _, speeds in changes])
        return found

    def stop(self):
        for consumer in self.consumers.values():
            consumer.stop()
        if self.kitty is not None:
            self.kitty.close()
        for teleop in self.teleops.values():
            teleop.stop()


def measure_row(master, row, rng, picture=None):
    what, delay, interval = row
    print(f"# {what}: {HOLDS} holds, {TAPS} taps", file=sys.stderr, flush=True)
    figures = {kind: {"release": [], "breaks": [], "tap": [], "down": []} for kind in KINDS}
    started = time.monotonic()
    setting = Row(master, delay, interval)
    figures_about = {"releases": setting.releases, "start_s": time.monotonic() - started}
    try:
        for number in range(HOLDS):
            setting.idle()
            time.sleep(rng.uniform(0.3, 0.6))
            marks, down, up = setting.key(HOLD)
            traces = setting.traces(marks, down, up)
            for kind, (first, stop, breaks, _) in traces.items():
                figures[kind]["release"].append((stop - up) / 1e6)
                figures[kind]["breaks"].append(breaks)
            if number == 0 and picture is not None:
                picture.update(
                    row=what,
                    down_ns=down,
                    up_ns=up,
                    traces={kind: changes for kind, (_, _, _, changes) in traces.items()},
                )
        for _ in range(TAPS):
            setting.idle()
            time.sleep(rng.uniform(0.3, 0.6))
            marks, down, up = setting.key(rng.uniform(0.06, 0.15))
            for kind, (first, stop, _, _) in setting.traces(marks, down, up).items():
                figures[kind]["tap"].append((stop - first) / 1e6)
                figures[kind]["down"].append((up - down) / 1e6)
    finally:
        setting.stop()
    return {"kinds": figures, **figures_about}


def spread(values, digits=1):
    """p50 (min to max)."""
    if not values:
        return "-"
    p50 = measuring.percentiles(values)[0]
    return f"{p50:+.{digits}f} ({min(values):+.{digits}f} to {max(values):+.{digits}f})"


def report(rows):
    print(measuring.machine())
    print(
        f"kitty {KittyOnXvfb.version()} under Xvfb; {HOLDS} holds of {HOLD:.0f} s per row, the first of a fresh "
        f"tavik_teleop included, from idle; {TAPS} taps of 60 to 150 ms; tavik_teleop at 100 commands a second, "
        "fast reader; times in ms, p50 / max\n"
    )
    print(
        "| repeat delay / interval | stop | release to zero | breaks in the first hold | breaks per hold after it "
        "(total) | a tap drives, minus the time the key was down, p50 (min to max) |"
    )
    print("|---|---|---|---|---|---|")
    for what, row in rows:
        note = "" if row["releases"] else " (no releases reported)"
        for kind in KINDS:
            f = row["kinds"][kind]
            later = f["breaks"][1:]
            off = [tap - down for tap, down in zip(f["tap"], f["down"])]
            print(
                f"| {what} | {kind}{note if kind == 'key-up' else ''} | {measuring.p50_max(f['release'], 1)} | "
                f"{f['breaks'][0] if f['breaks'] else '-'} | {max(later) if later else '-'} ({sum(later)}) | "
                f"{spread(off)} |"
            )
    print("\nstart of each row's terminal and programs to the first key: " + ", ".join(
        f"{row['start_s']:.1f} s" for _, row in rows))


def main():
    master = Master().start()
    rng = random.Random(1)
    picture = {}
    try:
        rows = [(row[0], measure_row(master, row, rng, picture if row[0] == PICTURED else None)) for row in ROWS]
    finally:
        master.stop()
    report(rows)
    measuring.write_plots({"about": measuring.about(), "keyup": {"rows": rows, "hold": picture}})
    return 0


if __name__ == "__main__":
    with temporary_folders_in():
        status = main()
    sys.exit(status)
