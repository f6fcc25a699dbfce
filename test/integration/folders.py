"""Fixtures that keep the temporary folders of a test session in one place and remove them: those of
a test when it ends, those of the session's own fixtures when it ends. Both suites' conftests take
them in."""
import pytest

import harness


@pytest.fixture(scope="session", autouse=True)
def session_folders():
    """Temporary folders of the session's own fixtures (masters, hosts), removed at its end."""
    with harness.temporary_folders_in() as folder:
        yield folder


@pytest.fixture(autouse=True)
def test_folders(session_folders):
    """Temporary folders made during a test (programs' output, logs), removed when it ends."""
    with harness.temporary_folders_in(session_folders) as folder:
        yield folder
