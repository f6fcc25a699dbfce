"""Temporary folders that go with everything in them: the tests' fixtures (test/conftest.py) and
the tools outside pytest (soak, bench) make every temporary folder inside one of these."""
import contextlib
import shutil
import tempfile


@contextlib.contextmanager
def temporary_folders_in(parent=None):
    """Every temporary folder made through tempfile in the block goes in one of its own, removed at
    the end of the block with all that is in it."""
    previous = tempfile.tempdir
    folder = tempfile.mkdtemp(prefix="vozevudu-tests-", dir=parent)
    tempfile.tempdir = folder
    try:
        yield folder
    finally:
        tempfile.tempdir = previous
        shutil.rmtree(folder, ignore_errors=True)
