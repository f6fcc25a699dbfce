"""Reads the sanitizers' report files of one test run and says which reports are in our own code.

Usage: sanitizer_reports.py FOLDER PREFIX...: FOLDER holds the files that log_path names
(asan.<pid>, ubsan.<pid>, tsan.<pid>); a frame is ours when its source file starts with one of the
PREFIXes (the checkout, and the workspace's src and devel/include, through which the compiler saw
our sources and generated headers). Prints one line per report with its file's path, and each report
in our code up to its summary line; exits 1 if there is one.

What counts are the frames of what went wrong: the faulting access and the stacks of its memory
(allocated, freed, the other access of a race). The stacks ThreadSanitizer adds to say where a
thread or a mutex was created are left out (every thread of roscpp is created from our main, and a
race inside roscpp's own threads is not ours for that), except in a report of a thread left running
or unjoined at exit, where that stack is the fault."""
import pathlib
import re
import sys

# A frame: "#3 0x5581 in func /path/file.cpp:12" (ASan, UBSan) or "#3 func /path/file.cpp:12 (mod+0x1)" (TSan).
FRAME = re.compile(r"^\s*#\d+ (?:0x[0-9a-f]+ in )?(?P<where>.*)$")
# The location line UBSan starts each report with: "/path/file.cpp:12:5: runtime error: ...".
UBSAN_LOCATION = re.compile(r"^(?P<file>\S+?):\d+:\d+: runtime error: ")
# ThreadSanitizer's stacks of where a thread or mutex came from, not of the fault.
CONTEXT_STACK = re.compile(r"^\s*(Thread T\d+ .*created by|Mutex M\d+ .*created at:)")
START = re.compile(r"^(==\d+==ERROR: |WARNING: ThreadSanitizer: |\S+:\d+:\d+: runtime error: |==\d+==WARNING: )")


def reports_of(text):
    """The reports of one file, each a list of lines from a sanitizer's first line to the next one's
    (the rules of "=" around them are no report)."""
    reports = []
    for line in text.splitlines():
        if START.match(line):
            reports.append([])
        if reports:
            reports[-1].append(line)
    return reports


def fault_frames(report):
    """The frames of a report that say where it went wrong, without ThreadSanitizer's context stacks."""
    frames = []
    in_context = False
    leak = "ThreadSanitizer: thread leak" in report[0]  # there, where the thread came from is the fault
    for line in report:
        if CONTEXT_STACK.match(line) and not leak:
            in_context = True
            continue
        if not line.strip():
            in_context = False
            continue
        found = FRAME.match(line)
        if found and not in_context:
            frames.append(found.group("where"))
        elif not found:
            in_context = False
        location = UBSAN_LOCATION.match(line)
        if location:
            frames.append(location.group("file"))
    return frames


def ours(frame, prefixes):
    return any(prefix in frame for prefix in prefixes)


def title(report):
    for line in report:
        if line.startswith("SUMMARY:"):
            return line
    return report[0].strip()


def main(folder, prefixes):
    prefixes = [str(pathlib.Path(p)) + "/" for p in prefixes]
    files = sorted(p for p in pathlib.Path(folder).iterdir() if p.is_file())
    found_ours = 0
    found_other = 0
    for path in files:
        for report in reports_of(path.read_text(errors="replace")):
            frames = fault_frames(report)
            if any(ours(f, prefixes) for f in frames):
                found_ours += 1
                print(f"sanitizer: in our code: {path}: {title(report)}")
                shown = report[: next((i + 1 for i, line in enumerate(report) if line.startswith("SUMMARY:")), None)]
                print("\n".join("    " + line for line in shown))
            else:
                found_other += 1
                print(f"sanitizer: outside our code: {path}: {title(report)}")
    print(f"sanitizer reports: {found_ours} in our code, {found_other} elsewhere ({len(files)} files in {folder})")
    return 1 if found_ours else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
