// What the drive loop decides on each pass, from the newest key, its stamp and the clock.
// Pure: no ROS node, no clock reading, no I/O.
#ifndef VOZEVUDU_DECISIONS_DRIVE_H
#define VOZEVUDU_DECISIONS_DRIVE_H

#include "vozevudu/decisions/key_table.h"

#include <motors/set_motors.h>
#include <ros/duration.h>
#include <ros/time.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vozevudu
{
// How long a key counts after its stamp, unless the node is given another window (~max_wait).
const ros::Duration kMaxWaitTime(kMaxWaitSeconds);

// How far ahead of this node's clock a key may be stamped before the clocks are said to disagree.
const ros::Duration kClockAheadTolerance(0.05);

// How far behind this node's clock a key may be stamped before it more likely comes from a recording
// replayed without its clock than from a clock out of step; no window reaches past it.
const ros::Duration kReplayedKeyAge(kLongestMaxWait);

bool operator==(const DriveSpeeds& a, const DriveSpeeds& b);

// Every motor at rest: where the robot starts, and what it gets when no key counts.
const DriveSpeeds kStopped = {0, 0, 0, 0};

enum class Situation
{
  driving,  // a cursor key counts: command its row
  holding,  // another byte counts: command nothing
  idle      // no key counts: command zero speed
};

struct DriveDecision
{
  Situation situation;
  DriveSpeeds speeds;  // what the speeds are after this pass (unchanged while holding)
  bool log_stop;       // this pass ends a movement: log the stop once
};

// True while a key whose window starts at last_time counts at now: last_time <= now < last_time +
// max_wait. A window starts no later than the key's arrival by this node's clock (keyWindowStart),
// so a clock that reads earlier than its start has stepped back (clockStepBack): the key does not
// count then. Worked out in nanoseconds, so that a stamp near the end of ros::Time's range cannot
// overflow.
bool keyCounts(const ros::Time& last_time, const ros::Time& now, const ros::Duration& max_wait = kMaxWaitTime);

// How long a key stamped last_time still counts after now: zero when it does not count, so never
// more than max_wait.
ros::Duration keyTimeLeft(const ros::Time& last_time, const ros::Time& now,
                          const ros::Duration& max_wait = kMaxWaitTime);

// Where a key's window starts: at its stamp, but never later than its arrival by this node's clock, so
// that a keyboard machine whose clock runs ahead cannot make a tap drive for longer.
ros::Time keyWindowStart(const ros::Time& stamp, const ros::Time& arrival);

enum class ClockAgreement
{
  agree,
  ahead,      // stamped more than kClockAheadTolerance after its arrival
  stale,      // arrived when it could no longer count
  far_behind  // stale, and stamped more than kReplayedKeyAge before its arrival
};

struct ClockCheck
{
  ClockAgreement agreement;
  double offset;  // seconds the stamp is ahead of the arrival (negative: behind)
};

// What a key's stamp says of the sender's clock, compared with its arrival by this node's clock.
ClockCheck checkClock(const ros::Time& stamp, const ros::Time& arrival, const ros::Duration& max_wait = kMaxWaitTime);

// Whether a key came late over the link rather than stamped by a clock out of step: the two look
// alike in one key (its stamp old at its arrival), but not in a stream of keys. A clock offset delays
// every key alike; a link that held keys back (lost, then TCP's retransmission) delivers them at
// once when it comes back, though they were typed apart (a held key's repeats), each older than the
// one after it. Fed every key in order of arrival; late() tells of the key just noted.
class KeyDelivery
{
public:
  // Notes a key stamped stamp that arrived at arrival; true when it came late over the link: its
  // delay (arrival - stamp) differs by more than kDelayChange from that of a key typed less than
  // kSteadyClock before it (no clock moves that much in that time), or it arrived with the key
  // before it although typed kTypedApart or more after it. The bytes of one key (typed less than
  // kTypedApart apart) share the verdict of its first byte.
  bool late(const ros::Time& stamp, const ros::Time& arrival);

  static constexpr int64_t kDelayChange = 100000000;   // 0.1 s in ns
  static constexpr int64_t kSteadyClock = 1000000000;  // 1 s in ns
  static constexpr int64_t kTypedApart = 10000000;     // 10 ms in ns: a key's bytes come closer

private:
  bool seen_ = false;
  bool late_ = false;
  int64_t stamp_ = 0;
  int64_t arrival_ = 0;
};

// The row of the key table for a final cursor-key byte ('A' Up, 'B' Down, 'C' Right, 'D' Left);
// nullptr for any other byte.
const DriveSpeeds* drive_speeds(char key);

// key_dropped: the newest key no longer counts, whatever its stamp (see dropsKey).
DriveDecision decideDrive(char last_key, const ros::Time& last_time, const ros::Time& now, const DriveSpeeds& current,
                          const ros::Duration& max_wait = kMaxWaitTime, bool key_dropped = false);

// Under simulated time, whether a pass drops the newest key: it counts, and is not dropped yet, while
// the clock can no longer move (/clock has no publisher). Its window would never end. A clock that
// comes back may start again from an earlier time, where the key would count once more: so it stays
// dropped until a new key comes.
bool dropsKey(bool key_dropped, bool clock_can_move, const ros::Time& last_time, const ros::Time& now,
              const ros::Duration& max_wait = kMaxWaitTime);

// The key repeat of the keyboard's desktop, as learned from the stamps of held keys. A terminal sends
// a held key as its press, again after the repeat delay, then once every repeat interval, and no
// key-up: a window that ends soon after the next repeat could come keeps a held key driving without
// a break and stops the robot soon after the release.
struct KeyRepeat
{
  bool learned = false;
  ros::Duration delay;     // from a hold's first byte to its second
  ros::Duration interval;  // between its later bytes
  ros::Duration jitter;    // the largest deviation of a recent repeat from where it was due
  ros::Duration lateness;  // the longest a recent key took from its stamp to its arrival
};

// How far a byte may be from where a repeat was due and still be taken as one, before the jitter
// seen is added: desktops time their repeats, and the keyboard node stamps them, to within a few ms,
// and 20 ms covers a loaded machine. It must stay well below the gap of a person's second tap: two
// taps 0.3 s apart at a delay of 0.5 s are 0.2 s off, two presses. So the tolerance grows by twice the
// jitter seen, but never beyond a quarter of the delay (0.125 s at 0.5 s) nor one interval (a byte
// two intervals after the last is a press, not a repeat that skipped one).
const ros::Duration kRepeatTolerance(0.02);

// What a window keeps beyond the latest moment its next repeat can arrive as one: the loop's own
// scheduling and a byte's time through the callback queue.
const ros::Duration kRepeatSlack(0.02);

// The longest repeat interval learned (8 a second): a person does not tap one key that fast and
// that evenly, so taps teach nothing; desktops repeat 10 to 50 times a second.
const ros::Duration kLongestRepeatInterval(0.125);

// The longest repeat delay learned.
const ros::Duration kLongestRepeatDelay(2.0);

// Later bytes at a steady interval a hold needs before it teaches: the latest this many gaps each
// within kRepeatTolerance plus half the hold's mean interval of that mean.
const int kTeachingGaps = 6;

// How many recent repeats the jitter, and recent keys the lateness, are the largest of.
const size_t kRepeatMemory = 32;

enum class KeyKind
{
  press,  // the first byte of a hold, or any byte nothing has been learned for
  repeat  // a byte due as the repeat of the key before it
};

// What a byte is, at position in its hold (0: its first byte; 1: the second; 2 on: later), gap
// after the byte before it of the same key.
KeyKind repeatKind(const KeyRepeat& repeat, int position, const ros::Duration& gap);

// How long a byte of that kind counts. Before anything is learned, every byte counts max_wait. Once
// learned, a repeat counts until its next repeat could still come, plus kRepeatSlack: one interval,
// the tolerance and the lateness seen; never more than max_wait. A press counts until its first
// repeat could come in the same way, from the delay: at least max_wait, at most twice that.
ros::Duration keyWindow(KeyKind kind, const KeyRepeat& repeat, const ros::Duration& max_wait);

// Learns the key repeat from the keys as they come, and gives each the window it counts. Bytes that
// open a cursor key's sequence (ESC, '[') leave the hold as it was and count max_wait: the final
// byte follows at once. No clock is read: stamps and arrivals come with the keys.
class RepeatLearner
{
public:
  struct Heard
  {
    KeyKind kind;
    ros::Duration window;
    bool changed;  // this byte taught a repeat that differs from the one reported last
  };

  // A byte stamped stamp (the keyboard node's clock), arrived at arrival (this node's clock).
  Heard heard(char key, const ros::Time& stamp, const ros::Time& arrival, const ros::Duration& max_wait);

  const KeyRepeat& repeat() const
  {
    return repeat_;
  }

private:
  void remember(std::vector<int64_t>& seen, size_t& next, int64_t value);
  static ros::Duration largest(const std::vector<int64_t>& seen);

  KeyRepeat repeat_;
  KeyRepeat reported_;  // the repeat as reported last (changed)
  bool holding_ = false;
  char key_ = 0;
  ros::Time press_;                                   // the hold's first byte
  ros::Time first_;                                   // its second byte
  ros::Time last_;                                    // its latest byte
  int later_ = 0;                                     // gaps after its second byte
  std::array<int64_t, kTeachingGaps> recent_gaps_{};  // ns, the latest of them
  std::vector<int64_t> deviations_;                   // ns, of recent repeats
  size_t next_deviation_ = 0;
  std::vector<int64_t> latenesses_;  // ns, of recent keys
  size_t next_lateness_ = 0;
};

struct ClockStep
{
  bool drops_key;  // the newest key counts no more, and stays dropped until a new key comes
  bool warn;       // it counted before the step: say that the clock stepped back, once
  double back;     // seconds the clock went back, from before to now
};

// Whether the clock has stepped back behind the newest key between two readings, before and now
// (key_dropped: there is no key to drop, or it is dropped already). A key's window starts no later
// than its arrival by this node's clock, so a clock that reads earlier than that start went back
// since: a replay that starts over, a simulator reset, a wall clock set back. The key is dropped
// then, whether it still counted or not, so that the clock coming forward again cannot bring it
// back; a new key, stamped at the new time, counts as usual.
ClockStep clockStepBack(bool key_dropped, const ros::Time& last_time, const ros::Time& before, const ros::Time& now,
                        const ros::Duration& max_wait = kMaxWaitTime);

// What a loop at a rate does after deciding a pass: whether it sends the command, when its next
// heartbeat is due, and until when it may wait for a key (a callback wakes it sooner).
struct RatePass
{
  bool publish;
  std::chrono::steady_clock::time_point heartbeat;
  std::chrono::steady_clock::time_point wake;
};

// A loop at a rate sends a command at once when it differs from the last one sent (changed; also
// true before the first), and otherwise one a period, the heartbeat, on the grid of the periods.
// A change starts the grid afresh, a period before the next; so does a heartbeat more than a
// period late (passes missed are not made up). While holding it sends nothing. Besides a callback,
// only two things can change what it does, so it wakes for them alone: the next heartbeat, and the
// moment the key stops counting, key_left after now on the steady clock (zero when no end is known
// on that clock: idle, or under simulated time, whose /clock wakes the loop itself).
RatePass planRatePass(Situation situation, bool changed, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point heartbeat, std::chrono::steady_clock::duration period,
                      std::chrono::steady_clock::duration key_left);

// The speed as it goes on the wire: its low 8 bits as a two's-complement int8, so +-200 is sent as
// -+56. The robot's firmware expects these wrapped values; do not clamp or scale.
inline int8_t wire_speed(int speed)
{
  return static_cast<int8_t>(static_cast<uint8_t>(speed & 0xFF));
}

// The command for speeds: each motor set, each speed as it goes on the wire, the header left empty.
motors::set_motors commandFor(const DriveSpeeds& speeds);

}  // namespace vozevudu

#endif  // VOZEVUDU_DECISIONS_DRIVE_H
