"""Where the programs under test are: the project's build workspace (outside the checkout, where
scripts/common.sh puts it) and the devel space the programs run from."""
import os
import pathlib
import subprocess

REPO = pathlib.Path(__file__).resolve().parents[3]
SUPPORT = pathlib.Path(__file__).resolve().parents[1]  # the folder that holds this package
SCRIPTS = REPO / "scripts"  # the product's ros_wire, which this package builds on


def _project_workspace():
    """The project's build workspace, as scripts/common.sh names it."""
    done = subprocess.run(
        ["bash", "-c", 'source "$1/scripts/common.sh" && printf %s "${WS}"', "-", str(REPO)],
        capture_output=True,
        text=True,
        check=True,
    )
    return pathlib.Path(done.stdout)


# The devel space the programs run from: the one catkin's test targets name (VOZEVUDU_DEVEL, in any
# workspace that builds this package), else that of VOZEVUDU_WS or the project's workspace.
WS = pathlib.Path(os.environ["VOZEVUDU_WS"]) if os.environ.get("VOZEVUDU_WS") else _project_workspace()
DEVEL = pathlib.Path(os.environ.get("VOZEVUDU_DEVEL") or WS / "devel")
BIN = DEVEL / "lib" / "vozevudu"


def program(package, name):
    """A program of a package: in DEVEL, else in the workspaces of CMAKE_PREFIX_PATH (catkin tools'
    linked devel spaces keep each package in a prefix of its own)."""
    prefixes = [DEVEL] + [pathlib.Path(p) for p in os.environ.get("CMAKE_PREFIX_PATH", "").split(":") if p]
    for prefix in prefixes:
        path = prefix / "lib" / package / name
        if os.access(path, os.X_OK):
            return path
    return DEVEL / "lib" / package / name


def with_support_on_path(env):
    """env with this package (and ros_wire) importable, for a Python process of its own (python3 -m ...)."""
    paths = [str(SUPPORT), str(SCRIPTS)] + [p for p in env.get("PYTHONPATH", "").split(":") if p]
    return dict(env, PYTHONPATH=":".join(paths))
