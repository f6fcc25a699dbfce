"""The benchmarks' pictures: PNG files drawn with Debian's matplotlib (python3-matplotlib) from the
figures bench.py and bench_link.py measured, which they also write as JSON beside the pictures.

- key_to_command.png (make bench): the distribution of key to command, tavik_teleop beside the floor
  pair, for each consumer and press;
- release.png (make bench): the four speeds the fast reader received while a cursor key was held
  and after it was let go, tavik_teleop above the floor pair;
- link_stale.png (make bench-link): how long drive commands still reached the robot after the key's
  stamp + 0.5 s, for each layout, link, congestion control, consumer and program;
- command_rate.png (BENCH_MODE=rate make bench): key to command and stamp to zero, tavik_teleop back
  to back and at each rate beside the floor pair, for each consumer;
- repeat.png (BENCH_MODE=repeat make bench): one held key over time, the fixed window against the
  learned key repeat;
- keyup.png (BENCH_MODE=keyup make bench): one held key in a terminal that reports key releases, the
  stop at the key-up above the learned key repeat and the fixed window.

Draw them again from the JSON, without measuring: /usr/bin/python3 bench/plots.py FILE.json FOLDER.
"""
import json
import pathlib
import sys

import matplotlib

matplotlib.use("Agg")  # files only, no display
import matplotlib.pyplot as plt  # noqa: E402 (after the backend)

PAIR_STYLE = {"tavik": ("tavik_teleop", "tab:blue"), "floor": ("floor pair", "tab:orange")}
PRESS_STYLE = {"esc": ("ESC [ A", "-"), "a": ("A", "--")}
WHEELS = ("fl", "fr", "bl", "br")


def save(figure, path, title, about, top=1.0, **title_style):
    """Titles the figure, notes what was measured where (about) at its foot, writes it, closes it."""
    figure.suptitle(title, **title_style)
    figure.text(0.01, 0.005, about, fontsize=7, color="0.35", ha="left", va="bottom")
    figure.tight_layout(rect=(0, 0.02, 1, top))
    figure.savefig(path, dpi=110)
    plt.close(figure)


def cumulative(axes, values, **style):
    """The empirical distribution of values as steps: the share of presses at or below each value."""
    ordered = sorted(values)
    if not ordered:
        return
    shares = [(i + 1) / len(ordered) for i in range(len(ordered))]
    axes.step(ordered, shares, where="post", **style)


def key_to_command(data, path):
    """One panel per consumer: the distribution of key to command, both pairs, both presses."""
    sections = data["sections"]
    columns = 2 if len(sections) > 1 else 1
    rows = -(-len(sections) // columns)
    figure, grid = plt.subplots(rows, columns, figsize=(6 * columns, 3.2 * rows + 0.6), squeeze=False, sharex=True)
    for axes, section in zip(grid.flat, sections):
        for pair, (label, colour) in PAIR_STYLE.items():
            for kind, (press, line) in PRESS_STYLE.items():
                values = section["latency"][pair][kind]
                cumulative(axes, values, color=colour, linestyle=line, label=f"{label}, {press} (n={len(values)})")
        axes.set_title(section["title"], fontsize=9)
        axes.set_xscale("log")
        axes.set_ylim(0, 1.02)
        axes.grid(True, which="both", alpha=0.3)
        axes.set_ylabel("share of presses")
        axes.legend(fontsize=7, loc="lower right")
    for axes in grid.flat[len(sections) :]:
        axes.set_visible(False)
    for axes in grid[-1]:
        axes.set_xlabel("key to command, ms (log scale)")
    save(
        figure,
        path,
        "Key to command, tavik_teleop and the floor pair: share of presses at or below each time\n"
        "(from the write to the pty to the first command with the new speeds, each press from idle)",
        data["about"],
        fontsize=11,
    )


def release(data, path):
    """The speeds the fast reader received around the release of a held cursor key, both pairs."""
    traces = data["release"]
    figure, grid = plt.subplots(len(traces), 1, figsize=(10, 2.6 * len(traces) + 0.8), sharex=True, squeeze=False)
    for axes, (pair, trace) in zip(grid.flat, traces.items()):
        origin = trace["released_ns"]
        label, _ = PAIR_STYLE[pair]
        times = [(t - origin) / 1e6 for t, _ in trace["changes"]]
        speeds = [s for _, s in trace["changes"]]
        end = (trace["end_ns"] - origin) / 1e6
        # A cursor key drives all four wheels alike: one line then, else one per wheel.
        wheels = [(0, " = ".join(WHEELS))] if all(len(set(s)) == 1 for s in speeds) else list(enumerate(WHEELS))
        for wheel, name in wheels:
            axes.step(times + [end], [s[wheel] for s in speeds] + [speeds[-1][wheel]], where="post", label=name)
        for written in trace["writes_ns"]:
            axes.axvline((written - origin) / 1e6, ymin=0.0, ymax=0.06, color="0.3", linewidth=0.8)
        counts_until = (trace["stamp_ns"] - origin) / 1e6 + 500.0
        axes.axvline(0, color="0.3", linestyle=":", linewidth=1)
        axes.axvline(counts_until, color="tab:red", linestyle=":", linewidth=1)
        axes.annotate("let go", (0, 1.0), xycoords=("data", "axes fraction"), xytext=(3, -12),
                      textcoords="offset points", fontsize=8)
        axes.annotate("last key's stamp + 0.5 s", (counts_until, 1.0), xycoords=("data", "axes fraction"),
                      xytext=(3, -12), textcoords="offset points", fontsize=8, color="tab:red")
        stopped = next((t for t, speed in zip(times, speeds) if t > 0 and not any(speed)), None)
        if stopped is not None:
            axes.annotate(f"zero received {stopped - counts_until:+.1f} ms after it", (counts_until, 0.5),
                          xycoords=("data", "axes fraction"), xytext=(6, 0), textcoords="offset points",
                          fontsize=8, color="tab:red")
        axes.set_title(f"{label}: speeds of the commands the fast reader received", fontsize=9)
        axes.set_ylabel("speed")
        axes.grid(True, alpha=0.3)
        axes.legend(fontsize=7, loc="center right", ncol=4)
    grid.flat[-1].set_xlabel("ms since the last key was written (ticks at the bottom: each ESC [ A written, every 30 ms)")
    save(figure, path, "A held Up key let go: the speeds received, and when the last key stopped counting", data["about"])


RATE_COLOURS = ("tab:blue", "tab:green", "tab:purple", "tab:red", "tab:brown")


def command_rate(data, path):
    """A row per consumer: key to command (log scale) and stamp to zero, one colour per pair."""
    sections = data["rate"]
    figure, grid = plt.subplots(len(sections), 2, figsize=(12, 3.4 * len(sections) + 0.8), squeeze=False)
    for (latency, stop), section in zip(grid, sections):
        for i, (label, figures) in enumerate(section["pairs"].items()):
            colour = PAIR_STYLE["floor"][1] if label == "floor pair" else RATE_COLOURS[i % len(RATE_COLOURS)]
            for kind, (press, line) in PRESS_STYLE.items():
                values = figures[kind]
                cumulative(latency, values, color=colour, linestyle=line, label=f"{label}, {press} (n={len(values)})")
            cumulative(stop, figures["stop"], color=colour, label=f"{label} (n={len(figures['stop'])})")
        latency.set_xscale("log")
        latency.set_xlabel("key to command, ms (log scale)")
        stop.set_xlabel("stamp to zero, ms (the key counts 500 ms)")
        stop.axvline(500, color="0.3", linestyle=":", linewidth=1)
        for axes, what in ((latency, "key to command"), (stop, "stamp to zero")):
            axes.set_title(f"{section['title']}: {what}", fontsize=9)
            axes.set_ylim(0, 1.02)
            axes.grid(True, which="both", alpha=0.3)
            axes.set_ylabel("share of presses")
            axes.legend(fontsize=7, loc="lower right")
    save(
        figure,
        path,
        "tavik_teleop back to back and at a rate, beside the floor pair: share of presses at or below each time\n"
        "(key to command: from the write to the pty to the first command with the new speeds; stamp to zero: from "
        "the key's stamp to the first zero command)",
        data["about"],
        fontsize=10,
    )


CONSUMER_SHORT = {"nagle:10": "default hints", "raw": "raw reader", "tcp:10": "no Nagle"}


def link_stale(data, path):
    """A panel per layout (rows) and link (columns): drive after press + 0.5 s for each program,
    consumer and congestion control, as a box (quartiles, whiskers to 1.5 IQR) and a tick per press."""
    # One column per link: its runs (one per congestion control) side by side in each panel.
    links = {}
    for run in data["runs"]:
        links.setdefault(run["link"], {"link": run["link"], "pings": [], "blocks": []})
        links[run["link"]]["pings"].append(run["ping"])
        links[run["link"]]["blocks"] += run["blocks"]
    runs = list(links.values())
    layouts = list(dict.fromkeys(block["layout"] for run in runs for block in run["blocks"]))
    most = max(len([b for b in r["blocks"] if b["layout"] == layout]) for r in runs for layout in layouts)
    figure, grid = plt.subplots(
        len(layouts), len(runs), figsize=(6.5 * len(runs), len(layouts) * (0.3 * most + 0.9) + 1.0),
        squeeze=False, sharex=True,
    )
    for column, run in enumerate(runs):
        for row, layout in enumerate(layouts):
            axes = grid[row][column]
            blocks = [b for b in run["blocks"] if b["layout"] == layout]
            labels = [
                f"{b['program']}, {CONSUMER_SHORT.get(b['consumer'], b['consumer'])}, {b['cc']}" for b in blocks
            ]
            values = [b["stale"] or [float("nan")] for b in blocks]
            colours = [PAIR_STYLE["tavik" if b["program"] == "tavik_teleop" else "floor"][1] for b in blocks]
            positions = list(range(len(blocks)))
            parts = axes.boxplot(values, positions=positions, vert=False, widths=0.6, showfliers=False,
                                 patch_artist=True, medianprops={"color": "black"})
            for box, colour in zip(parts["boxes"], colours):
                box.set_facecolor(colour)
                box.set_alpha(0.35)
            for position, row_values, colour in zip(positions, values, colours):
                axes.plot(row_values, [position] * len(row_values), "|", color=colour, markersize=8, alpha=0.8)
            missed = sum(b.get("missed", 0) for b in blocks)
            axes.set_yticks(positions)
            axes.set_yticklabels(labels, fontsize=7)
            axes.invert_yaxis()
            where = "the commands cross the link" if layout == "laptop" else "only the keys cross the link"
            note = f", {missed} presses missed" if missed else ""
            pings = "/".join(f"{ping:.0f}" for ping in run["pings"])
            axes.set_title(f"{layout} layout ({where}), {run['link']} (ping {pings} ms){note}", fontsize=9)
            axes.axvline(0, color="0.3", linewidth=0.8)
            axes.grid(True, axis="x", alpha=0.3)
        grid[-1][column].set_xlabel("ms after the key's stamp + 0.5 s")
    save(
        figure,
        path,
        "Across a slow link: the first zero command received, after the key stopped counting (drive after press + 0.5 s)",
        data["about"],
        top=0.98,
        fontsize=11,
    )


def hold_row(axes, trace, origin, released, end, title, stop_note):
    """One row of a hold's picture: the speeds the fast reader received (trace, (ns, speeds)), from
    100 ms before origin to end (ms), the release (ms after origin) as a red line with the breaks in
    the hold and the zero after it (stop_note: its words and its digits)."""
    changes = [((t - origin) / 1e6, s[0]) for t, s in trace]
    changes = [(-100.0, 0)] + [(t, s) for t, s in changes if t > -100.0]
    times = [t for t, _ in changes] + [end]
    speeds = [s for _, s in changes] + [changes[-1][1]]
    axes.step(times, speeds, where="post", color="tab:blue", label="fl = fr = bl = br")
    axes.axvline(released, color="tab:red", linestyle=":", linewidth=1)
    stopped = next((t for t, s in changes if t > released and s == 0), None)
    breaks = sum(1 for t, s in changes if 0 < t <= released and s == 0)
    note = f"{breaks} break{'s' if breaks != 1 else ''} in the hold"
    if stopped is not None:
        words, digits = stop_note
        note += f"; zero {stopped - released:.{digits}f} ms after {words}"
    axes.annotate(note, (released, 0.3), xycoords=("data", "axes fraction"), xytext=(6, 0),
                  textcoords="offset points", fontsize=8, color="tab:red")
    axes.set_title(f"{title}: speeds of the commands the fast reader received", fontsize=9)
    axes.set_ylabel("speed")
    axes.set_xlim(-100.0, end)
    axes.grid(True, alpha=0.3)
    axes.legend(fontsize=7, loc="lower left")


def repeat(data, path):
    """One hold over time, the fixed window above the learned one: the speeds the fast reader
    received, the writes as ticks."""
    hold = data["repeat"]["hold"]
    origin = hold["writes_ns"][0]
    released = (hold["released_ns"] - origin) / 1e6
    end = released + 800.0
    kinds = [("fixed", "fixed window (0.5 s)"), ("learned", "learned repeat")]
    figure, grid = plt.subplots(len(kinds), 1, figsize=(10, 5.6), sharex=True, squeeze=False)
    for axes, (kind, title) in zip(grid.flat, kinds):
        hold_row(axes, hold["traces"][kind], origin, released, end, title, ("the last key", 0))
        for written in hold["writes_ns"]:
            axes.axvline((written - origin) / 1e6, ymin=0.0, ymax=0.06, color="0.3", linewidth=0.8)
    grid.flat[-1].set_xlabel("ms since the press (ticks at the bottom: each ESC [ A written; red: the last)")
    save(figure, path, f"Up held 2 s with the repeat {hold['row']}, after a hold to learn from", data["about"])


def keyup(data, path):
    """The first hold of a row, one kind a row (key-up, learned, fixed): the speeds the fast reader
    received, the X key-down and key-up as lines."""
    hold = data["keyup"]["hold"]
    origin = hold["down_ns"]
    released = (hold["up_ns"] - origin) / 1e6
    end = released + 800.0
    titles = {"key-up": "key-up (releases)", "learned": "learned repeat", "fixed": "fixed window (0.5 s)"}
    figure, grid = plt.subplots(len(hold["traces"]), 1, figsize=(10, 7.2), sharex=True, squeeze=False)
    for axes, (kind, trace) in zip(grid.flat, hold["traces"].items()):
        hold_row(axes, trace, origin, released, end, titles.get(kind, kind), ("the key-up", 1))
        axes.axvline(0, color="0.3", linestyle=":", linewidth=1)
    grid.flat[-1].set_xlabel("ms since the X key-down (grey); red: the X key-up")
    save(figure, path, f"Up held 2 s in kitty, repeat {hold['row']}: the first hold of a fresh tavik_teleop",
         data["about"])


def write(data, folder):
    """Writes the JSON and the pictures its figures make into folder; returns their paths."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    name = (
        "bench-link.json"
        if "runs" in data
        else "bench-rate.json"
        if "rate" in data
        else "bench-repeat.json"
        if "repeat" in data
        else "bench-keyup.json"
        if "keyup" in data
        else "bench.json"
    )
    (folder / name).write_text(json.dumps(data))
    written = [folder / name]
    if "repeat" in data:
        if data["repeat"].get("hold"):
            repeat(data, folder / "repeat.png")
            written.append(folder / "repeat.png")
    elif "keyup" in data:
        if data["keyup"].get("hold"):
            keyup(data, folder / "keyup.png")
            written.append(folder / "keyup.png")
    elif "rate" in data:
        command_rate(data, folder / "command_rate.png")
        written.append(folder / "command_rate.png")
    elif "runs" in data:
        link_stale(data, folder / "link_stale.png")
        written.append(folder / "link_stale.png")
    else:
        if data.get("sections"):
            key_to_command(data, folder / "key_to_command.png")
            written.append(folder / "key_to_command.png")
        if data.get("release"):
            release(data, folder / "release.png")
            written.append(folder / "release.png")
    return written


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: plots.py FILE.json FOLDER")
    for path in write(json.loads(pathlib.Path(sys.argv[1]).read_text()), sys.argv[2]):
        print(path)
