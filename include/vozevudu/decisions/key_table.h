// tavik_teleop's key table and the window each key counts, in one place: the drive loop and the
// motor monitor are built on it, and the live status line of make run and make keys reads it
// (scripts/teleop_table.py), so that what the line shows cannot drift from what the nodes do.
// Pure: no ROS. The status line reads the values below with a pattern: keep each on one line, in
// the form it has here.
#ifndef VOZEVUDU_DECISIONS_KEY_TABLE_H
#define VOZEVUDU_DECISIONS_KEY_TABLE_H

namespace vozevudu
{
// How long a key counts after its stamp, in seconds, unless the node is given another window
// (~max_wait).
const double kMaxWaitSeconds = 0.5;

// The longest window a key may be given, in seconds: the age past which a key is taken for one
// replayed without its clock (kReplayedKeyAge), which must not count. A key that counted longer
// would also drive on long after its release.
const double kLongestMaxWait = 5.0;

// The shortest window, in seconds: one nanosecond, what ros::Time resolves. A value that rounds to
// zero would let no key count.
const double kShortestMaxWait = 1e-9;

// Speed held for a driving motor, as +kDriveSpeed or -kDriveSpeed.
const int kDriveSpeed = 200;

struct DriveSpeeds
{
  int fl;
  int fr;
  int bl;
  int br;
};

// One row of the key table: the final byte of a cursor key, the motion its speeds stand for (the
// word the monitor and the status line show), and the speeds the drive loop holds for it.
struct KeyRow
{
  char key;
  const char* motion;
  DriveSpeeds speeds;
};

const KeyRow kKeyRows[] = {
    {'A', "forward", {-kDriveSpeed, -kDriveSpeed, -kDriveSpeed, -kDriveSpeed}},   // Up
    {'B', "back", {kDriveSpeed, kDriveSpeed, kDriveSpeed, kDriveSpeed}},          // Down
    {'C', "turn right", {-kDriveSpeed, kDriveSpeed, -kDriveSpeed, kDriveSpeed}},  // Right
    {'D', "turn left", {kDriveSpeed, -kDriveSpeed, kDriveSpeed, -kDriveSpeed}},   // Left
};

// The motion of zero speed, and of speeds that are no row of the table.
const char kStoppedMotion[] = "stopped";
const char kOtherMotion[] = "other";
}  // namespace vozevudu

#endif  // VOZEVUDU_DECISIONS_KEY_TABLE_H
