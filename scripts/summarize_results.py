"""Adds up the JUnit XML files of one test run into a single closing line.

Usage: summarize_results.py FOLDER [EXPECTED ...]: each EXPECTED file name must be among them; a suite
that wrote none (pytest stopped on its command line, or crashed) counts as a failure, not as nothing."""
import pathlib
import sys
import xml.etree.ElementTree as ET


def main(folder, expected):
    passed = failed = skipped = 0
    paths = sorted(pathlib.Path(folder).rglob("*.xml"))
    for name in expected:
        if not any(path.name == name for path in paths):
            print(f"{name}: missing: that suite did not run to its end")
            failed += 1
    for path in paths:
        root = ET.parse(path).getroot()
        for case in root.iter("testcase"):
            if case.find("failure") is not None or case.find("error") is not None:
                failed += 1
            elif case.find("skipped") is not None or case.get("status") == "notrun":
                skipped += 1
            else:
                passed += 1
    if passed + failed == 0:
        print("tests: no test ran")
        return 1
    print(f"tests: {passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2:]))
