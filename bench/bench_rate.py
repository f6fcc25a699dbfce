"""The command rate of tavik_teleop and the motor guard, measured; figures only, nothing passes or
fails on time. Run through make bench with BENCH_MODE (bench.py hands over):

- rate: tavik_teleop back to back, at 100 and at 50 commands a second, and the floor pair of bench.py,
  side by side in one run, each with its keyboard hop under a pty; first the fast reader (raw TCPROS)
  on each, then a roscpp subscriber (BENCH_RATE_CONSUMER, default "nagle:10": the default hints, as
  measuring.py names them). For each pair and consumer: key to command p50 / p99 and the stop (the last
  key's stamp to the first zero command) over BENCH_PRESSES presses of each kind (default 40 here).
  Then, with the roscpp subscriber: the command hop's CPU, and the commands a second it received,
  idle and with Up held (ESC [ A every 30 ms), and the bytes idle (28 a command, its length included).
  The presses' figures also go, as JSON and as a picture (bench/plots.py), into BENCH_PLOTS.
- guard: motor_guard next to a consumer with the default hints; tavik_teleop (back to back, then at
  100 a second) is killed with SIGKILL while a cursor key is held, BENCH_KILLS times (default 20),
  a new one started each time: the time from the kill to the consumer's first zero command; and
  the CPU of the guard and of the first teleop over 5 s, driving, before the kills.
- driver: the rospy driver of the test support (no queue_size or the one given, a busy wait per
  command) behind tavik_teleop back to back and at 100 a second, 6 presses 3 s apart from idle:
  when the driver handled each press and its stop, and its drive spells, watched until
  BENCH_DRIVER_WATCH seconds (default 20) after the last press.
- simtime: tavik_teleop at 100 a second idle under simulated time, /clock moving with the wall clock
  and published 100 times a second as rosbag play --clock does, beside one under the wall clock, in
  one run, each with a roscpp subscriber with the default hints: the CPU of each over
  BENCH_IDLE_SECONDS (default 10), and of its loop's thread, and the connections closed on its XML-RPC port meanwhile (the
  watch of its /clock publishers calls that server; ss shows each closed one in TIME_WAIT).
"""
import os
import signal
import sys
import termios
import threading
import time

import measuring  # next to this file
from vozevudu_testing.graph import Master, ros_client
from vozevudu_testing.keys import CURSOR, STOPPED, UP
from vozevudu_testing.processes import Process
from vozevudu_testing.tcpros import closed_tcp_connections
from vozevudu_testing.rospy_driver import RospyDriver
from vozevudu_testing.waiting import wait_for
from vozevudu_testing.workspace import BIN

PRESSES = int(os.environ.get("BENCH_PRESSES", "40"))
CONSUMER = os.environ.get("BENCH_RATE_CONSUMER", "nagle:10")
KILLS = int(os.environ.get("BENCH_KILLS", "20"))
WATCH = float(os.environ.get("BENCH_DRIVER_WATCH", "20"))
IDLE_SECONDS = float(os.environ.get("BENCH_IDLE_SECONDS", "10"))
FRAME_BYTES = 28  # a command on the wire: its 4-byte length and 24 bytes
RATES = [("back to back", ()), ("100 a second", ("_rate:=100",)), ("50 a second", ("_rate:=50",))]
FLOOR = "floor pair"
# The consumers of the rate mode's presses, one after the other; CPU and rates with the last attached.
RATE_CONSUMERS = ["raw", CONSUMER]
# (queue_size or None for rospy's unbounded queue, microseconds of work per command)
DRIVERS = [(None, 200), (None, 100), (1000, 200), (100, 200), (None, 0)]
DRIVER_PRESSES, DRIVER_GAP = 6, 3.0


def p50_p99(values):
    p = measuring.percentiles(values)
    return f"{measuring.fmt(p[0])} / {measuring.fmt(p[2])}"


def rate_main(master):
    pairs = []
    try:
        for i, (_, args) in enumerate(RATES):
            pairs.append(
                measuring.Pair(
                    master,
                    f"br{i}",
                    BIN / "tavik_teleop_userinput",
                    BIN / "tavik_teleop",
                    f"/br{i}_tavik_teleop_userinput",
                    f"/br{i}_tavik_teleop",
                    args,
                )
            )
        pairs.append(
            measuring.Pair(
                master,
                "bf",
                measuring.BENCH_BIN / "bench_floor_input",
                measuring.BENCH_BIN / "bench_floor_relay",
                "/bf_floor_input",
                "/bf_floor_relay",
            )
        )
        labels = [label for label, _ in RATES] + [FLOOR]
        sections = []
        for spec in RATE_CONSUMERS:
            for pair in pairs:
                pair.attach(spec)
            for pair in pairs:
                measuring.wait_idle(pair)
            print(f"# {PRESSES} presses of each kind at: {measuring.consumer_title(spec)}", file=sys.stderr, flush=True)
            sections.append((spec, measuring.measure_presses(pairs, PRESSES)))
            if spec != RATE_CONSUMERS[-1]:
                for pair in pairs:
                    pair.detach()
        # CPU and the commands each consumer receives a second, with the last consumer attached:
        # idle, then a held cursor key (ESC [ A every 30 ms).
        for pair in pairs:
            measuring.wait_idle(pair)
        programs = {label: pair.command.pid for label, pair in zip(labels, pairs)}
        since = measuring.now_ns()
        idle = measuring.cpu_percent(programs, 5.0)
        idle_rates = [pair.consumer.rates(since)[1] for pair in pairs]

        def hold_key():
            for pair in pairs:
                pair.input.write(CURSOR[UP])

        since = measuring.now_ns()
        driving = measuring.cpu_percent(programs, 5.0, during=hold_key)
        held_rates = [pair.consumer.rates(since)[1] for pair in pairs]
    finally:
        for pair in pairs:
            if pair.consumer:
                pair.detach()
            pair.stop()
    measuring.write_plots(
        {
            "about": measuring.about(),
            "rate": [
                {
                    "title": measuring.consumer_title(spec),
                    "pairs": {
                        label: {
                            "esc": results[(pair.name, "esc")]["latency"],
                            "a": results[(pair.name, "a")]["latency"],
                            "stop": results[(pair.name, "esc")]["stop"] + results[(pair.name, "a")]["stop"],
                        }
                        for label, pair in zip(labels, pairs)
                    },
                }
                for spec, results in sections
            ],
        }
    )
    print(measuring.machine())
    print(f"{PRESSES} presses of each kind per pair and consumer, from idle; times in ms\n")
    print("| pair | consumer | key to command ESC [ A p50 / p99 | A p50 / p99 | stamp to zero p50 / p99 | missed |")
    print("|---|---|---|---|---|---|")
    for spec, results in sections:
        for label, pair in zip(labels, pairs):
            esc, a = results[(pair.name, "esc")], results[(pair.name, "a")]
            print(
                f"| {label} | {measuring.consumer_title(spec)} | {p50_p99(esc['latency'])} | {p50_p99(a['latency'])} "
                f"| {p50_p99(esc['stop'] + a['stop'])} | {esc['missed'] + a['missed']} |"
            )
    print(f"\nconsumer: {measuring.consumer_title(RATE_CONSUMERS[-1])}; CPU of the command hop over 5 s each\n")
    print("| pair | CPU idle % | CPU driving % | received /s idle | received /s, Up held | bytes /s idle |")
    print("|---|---|---|---|---|---|")
    for label, received, held in zip(labels, idle_rates, held_rates):
        print(
            f"| {label} | {measuring.fmt(idle[label], 1)} | {measuring.fmt(driving[label], 1)} | {measuring.fmt(received, 1)} "
            f"| {measuring.fmt(held, 1)} | {measuring.fmt(received * FRAME_BYTES if received else None, 0)} |"
        )


def keyboard_in_raw_mode(keyboard):
    """The keyboard node switches its terminal after advertising: keys written before would wait for a
    newline."""
    wait_for(lambda: not keyboard.terminal_settings()[3] & termios.ICANON, 15, "raw mode")
    return keyboard


class Holder:
    """Writes a cursor key's bytes to a keyboard node's pty every 30 ms, as a held key repeats."""

    def __init__(self, keyboard):
        self.stop = threading.Event()

        def repeat():
            while not self.stop.wait(0.03):
                keyboard.write(CURSOR[UP])

        self.thread = threading.Thread(target=repeat, daemon=True)
        self.thread.start()

    def release(self):
        self.stop.set()
        self.thread.join(5)


def guard_main(master):
    rows = []
    for label, args in RATES[:2]:
        name = f"bg{len(rows)}"
        guard = Process(master, BIN / "motor_guard", name)
        keyboard = keyboard_in_raw_mode(Process(master, BIN / "tavik_teleop_userinput", name, tty=True))
        consumer = teleop = holder = None
        delays = []
        try:
            teleop = Process(master, BIN / "tavik_teleop", name, *args)
            consumer = measuring.Consumer(master, CONSUMER, f"/{name}/set_motors", f"/{name}_tavik_teleop")
            if not consumer.ready.wait(30):
                raise RuntimeError("the consumer never got a command")
            holder = Holder(keyboard)
            # What the guard costs while commands flow: the first teleop, driving.
            if consumer.change_after(0, UP, 30) is None:
                raise RuntimeError("the held key did not drive")
            master.wait_sending(f"/{name}_tavik_teleop", f"/{name}/set_motors", f"/{name}_motor_guard")
            cpu = measuring.cpu_percent({"guard": guard.pid, "teleop": teleop.pid}, 5.0)
            print(f"# {KILLS} kills of tavik_teleop {label}", file=sys.stderr, flush=True)
            mark = 0
            for kill in range(KILLS):
                master.wait_sending(f"/{name}_tavik_teleop_userinput", f"/{name}/teleop_input", f"/{name}_tavik_teleop")
                found = consumer.change_after(mark, UP, 30)
                # The guard knows only what it has received: the kill comes once the new teleop's drive
                # commands reach it, a few periods after its link is up.
                master.wait_sending(f"/{name}_tavik_teleop", f"/{name}/set_motors", f"/{name}_motor_guard")
                time.sleep(0.1)
                if found is None:
                    raise RuntimeError(
                        f"kill {kill}: the held key did not drive; changes {consumer.changes[-5:]}; guard: {guard.stderr()}"
                    )
                killed = measuring.now_ns()
                os.kill(teleop.pid, signal.SIGKILL)
                teleop.wait(10)
                found = consumer.change_after(found[0], STOPPED, 5)
                delays.append((found[1][0] - killed) / 1e6 if found else float("nan"))
                mark = consumer.mark()
                teleop = Process(master, BIN / "tavik_teleop", name, *args)
        finally:
            if holder:
                holder.release()
            for proc in (consumer, teleop, keyboard, guard):
                if proc:
                    proc.stop()
        rows.append((label, delays, guard.stderr().count("the teleop is gone"), cpu))
    print(measuring.machine())
    print(f"consumer: {measuring.consumer_title(CONSUMER)}; motor_guard with its default ~timeout (0.25 s); times in ms\n")
    print("| tavik_teleop | SIGKILL to zero at the consumer p50 | max | kills | guard's warnings | CPU % guard, teleop |")
    print("|---|---|---|---|---|---|")
    for label, delays, gone, cpu in rows:
        p = measuring.percentiles(delays)
        print(
            f"| {label} | {measuring.fmt(p[0])} | {measuring.fmt(max(delays))} | {len(delays)} | {gone} "
            f"| {measuring.fmt(cpu['guard'], 1)}, {measuring.fmt(cpu['teleop'], 1)} |"
        )


def driver_row(master, name, args, queue_size, work_us):
    teleop = Process(master, BIN / "tavik_teleop", name, *args)
    keyboard = keyboard_in_raw_mode(Process(master, BIN / "tavik_teleop_userinput", name, tty=True))
    driver = None
    try:
        driver = RospyDriver(master, name, work_us=work_us, publishers=1, queue_size=queue_size).wait_ready()
        master.wait_sending(f"/{name}_tavik_teleop_userinput", f"/{name}/teleop_input", f"/{name}_tavik_teleop")
        wait_for(lambda: driver.changes(), 30, "the driver's first command")
        first = time.monotonic() + 0.5
        presses = []
        for i in range(DRIVER_PRESSES):
            at = first + i * DRIVER_GAP
            time.sleep(max(0.0, at - time.monotonic()))
            presses.append(time.monotonic())
            keyboard.write(CURSOR[UP])
        end = presses[-1] + WATCH
        while time.monotonic() < end:
            changes = driver.changes()
            # At a rate the driver keeps up: done once it has handled the last press's stop.
            if args and any(when > presses[-1] and speeds == STOPPED for when, speeds, _ in changes) and any(
                when > presses[-1] and speeds == UP for when, speeds, _ in changes
            ):
                break
            time.sleep(0.2)
        changes = driver.changes()
    finally:
        teleop.stop()
        keyboard.stop()
        if driver:
            driver.stop()
    spells = []
    for (when, speeds, _), following in zip(changes, changes[1:] + [None]):
        if speeds == UP:
            spells.append((when - presses[0], (following[0] - when) if following else None))
    drives, stops, missed = [], [], 0
    for i, pressed in enumerate(presses):
        limit = presses[i + 1] if i + 1 < len(presses) else float("inf")
        drive = next((w for w, s, _ in changes if pressed <= w < limit and s == UP), None)
        if drive is None:
            missed += 1
            continue
        drives.append((drive - pressed) * 1000)
        stop = next((w for w, s, _ in changes if w > drive and s != UP), None)
        if stop is not None:
            stops.append((stop - pressed) * 1000)
    return spells, drives, stops, missed


def driver_main(master):
    rows = []
    for label, args in RATES[:2]:
        for queue_size, work_us in DRIVERS:
            name = f"bd{len(rows)}"
            rows.append((label, queue_size, work_us, driver_row(master, name, args, queue_size, work_us)))
    print(measuring.machine())
    print(f"{DRIVER_PRESSES} presses of ESC [ A, {DRIVER_GAP:g} s apart, from idle; watched until {WATCH:g} s after the last")
    print("spells: when each drive spell began, in s after the first press, and how long it lasted\n")
    print("| tavik_teleop | driver (rospy) | drive spells | press to drive p50 / max ms | press to stop p50 / max ms | presses missed |")
    print("|---|---|---|---|---|---|")
    for label, queue_size, work_us, (spells, drives, stops, missed) in rows:
        driver = f"{'no queue_size' if queue_size is None else f'queue_size {queue_size}'}, {work_us} us"
        shown = ", ".join(f"{start:.1f} ({measuring.fmt(length, 2) if length is not None else 'on'})" for start, length in spells)
        print(
            f"| {label} | {driver} | {len(spells)}: {shown or '-'} "
            f"| {measuring.fmt(measuring.percentiles(drives)[0], 1)} / {measuring.fmt(max(drives) if drives else None, 1)} "
            f"| {measuring.fmt(measuring.percentiles(stops)[0], 1)} / {measuring.fmt(max(stops) if stops else None, 1)} | {missed} |"
        )


class MovingClock:
    """/clock moving with the wall clock from 1000 s, published 100 times a second, as rosbag play
    --clock publishes it."""

    def __init__(self, master):
        rospy = ros_client(master)
        from rosgraph_msgs.msg import Clock

        self.pub = rospy.Publisher("/clock", Clock, queue_size=10)
        self.stop_asked = threading.Event()
        start = time.monotonic()

        def run():
            while not self.stop_asked.wait(0.01):
                self.pub.publish(Clock(clock=rospy.Time.from_sec(1000.0 + time.monotonic() - start)))

        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def stop(self):
        self.stop_asked.set()
        self.thread.join(2)
        self.pub.unregister()


def simtime_main(master):
    clock = MovingClock(master)
    teleops, consumers = {}, []
    try:
        master.set_param("/use_sim_time", True)
        teleops["simulated time"] = Process(master, BIN / "tavik_teleop", "bs", "_rate:=100")
        wait_for(lambda: "/bs_tavik_teleop" in master.subscribers("/clock"), 30, "the /clock subscription")
        master.delete_param("/use_sim_time")
        teleops["wall time"] = Process(master, BIN / "tavik_teleop", "bw", "_rate:=100")
        for name in ("bs", "bw"):
            consumer = measuring.Consumer(master, CONSUMER, f"/{name}/set_motors", f"/{name}_tavik_teleop")
            consumers.append(consumer)
            if not consumer.ready.wait(30):
                raise RuntimeError(f"{name}: the consumer never got a command")
        ports = {
            label: int(master.lookup_node(f"/{name}_tavik_teleop").rsplit(":", 1)[1].strip("/"))
            for label, name in (("simulated time", "bs"), ("wall time", "bw"))
        }
        time.sleep(2.0)  # past the start
        before = {label: closed_tcp_connections(port) for label, port in ports.items()}
        # The loop's own thread, the main one: its /proc entry under the process's tasks.
        watched = {label: proc.pid for label, proc in teleops.items()}
        watched.update({(label, "loop"): f"{proc.pid}/task/{proc.pid}" for label, proc in teleops.items()})
        cpu = measuring.cpu_percent(watched, IDLE_SECONDS)
        closed = {label: len(closed_tcp_connections(port) - before[label]) for label, port in ports.items()}
    finally:
        for proc in consumers + list(teleops.values()):
            proc.stop()
        clock.stop()
        master.delete_param("/use_sim_time")
    print(measuring.machine())
    print(f"tavik_teleop at 100 a second, idle, a roscpp subscriber ({measuring.consumer_title(CONSUMER)}); over {IDLE_SECONDS:g} s\n")
    print("| clock | CPU idle % | of it the loop's thread % | connections closed on its XML-RPC port |")
    print("|---|---|---|---|")
    for label in teleops:
        print(f"| {label} | {measuring.fmt(cpu[label], 2)} | {measuring.fmt(cpu[(label, 'loop')], 2)} | {closed[label]} |")


def main(mode):
    master = Master().start()
    try:
        {"rate": rate_main, "guard": guard_main, "driver": driver_main, "simtime": simtime_main}[mode](master)
    finally:
        master.stop()
