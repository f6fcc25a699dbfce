"""The keys that drive and what they drive: the row of four speeds (fl, fr, bl, br) of each cursor
key, zero, the bytes a terminal sends for each cursor key, and the pace of key repeat."""

UP = (56, 56, 56, 56)
DOWN = (-56, -56, -56, -56)
RIGHT = (56, -56, 56, -56)
LEFT = (-56, 56, -56, 56)
STOPPED = (0, 0, 0, 0)

# Every row tavik_teleop may command: one cursor key's, or zero.
ROWS = (UP, DOWN, RIGHT, LEFT, STOPPED)

# The byte the keyboard node publishes for each row's key (the last byte a terminal sends for it),
# and the whole sequence a terminal sends for the cursor key.
LETTER = {UP: b"A", DOWN: b"B", RIGHT: b"C", LEFT: b"D"}
CURSOR = {speeds: b"\x1b[" + letter for speeds, letter in LETTER.items()}

HOLD_REPEAT = 0.03  # a held key repeats about 30 times a second
HOLD_LIMIT = 60.0  # the longest a test holds a key
