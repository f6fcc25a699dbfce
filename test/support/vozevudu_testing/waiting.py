"""wait_for: the one way the tests wait, for a condition with a deadline on the wall clock (never a
fixed sleep)."""
import time


def wait_for(condition, timeout=10.0, what="condition", interval=0.005):
    """Polls condition() until it returns a true value, which it returns, or fails after timeout
    seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)
