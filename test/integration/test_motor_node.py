"""tavik_teleop against a real master under simulated time, read straight off the wire."""
import pytest

import harness
from harness import DOWN, LEFT, RIGHT, STOPPED, UP

T0 = 1000.0


@pytest.mark.parametrize("key,speeds", [(b"A", UP), (b"B", DOWN), (b"C", RIGHT), (b"D", LEFT)])
def test_cursor_key_drives_its_row_for_half_a_second(teleop, key, speeds):
    teleop.press(key, T0)
    teleop.reader.wait_latest(speeds)
    teleop.clock.set(T0 + 0.499)
    teleop.reader.wait_more()
    assert teleop.reader.snapshot()[1] == speeds
    teleop.clock.set(T0 + 0.5)  # stamp + 0.5 s exactly is already expired
    teleop.reader.wait_latest(STOPPED)
    harness.wait_for(lambda: teleop.stop_lines() == 1, 5, "one stop line")
