// The key repeat learned from held keys, and the window each byte counts by it.
// Pure: no ROS node, no clock reading, no I/O.
#ifndef VOZEVUDU_DECISIONS_KEY_REPEAT_H
#define VOZEVUDU_DECISIONS_KEY_REPEAT_H

#include <ros/duration.h>
#include <ros/time.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vozevudu
{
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

// What a hold may teach: the repeats a keyboard can make, by the desktops' own settings. Their dialogs
// offer delays from 100 ms (GNOME, KDE; Windows from 250 ms, macOS from 225 ms) to 2 s (GNOME; macOS
// 1.8 s, Windows 1 s; KDE further), and intervals from 10 ms, 100 a second (GNOME, KDE; macOS 30 ms,
// Windows about 33 ms), to 110 ms (GNOME) or slower (Windows, KDE, macOS); Xorg starts at 660 ms and
// 25 a second, and `xset r rate` takes any value. A hold teaches only at half the shortest of these or
// more, so that stamps a few ms off still teach the quickest setting, while the bytes of a paste,
// microseconds apart, teach nothing.
const ros::Duration kShortestRepeatDelay(0.05);
const ros::Duration kShortestRepeatInterval(0.005);

// The longest repeat interval learned (8 a second): a person does not tap one key that fast and
// that evenly, so taps teach nothing.
const ros::Duration kLongestRepeatInterval(0.125);

// The longest repeat delay a hold is made of. A delay is learned only if the press window can carry
// it as well (keyWindow: a press counts at most twice max_wait): at the default 0.5 s, delays up to
// 0.96 s, less the lateness and twice the jitter seen.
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

// Whether a hold's delay and interval are a repeat a keyboard makes (kShortestRepeatDelay to
// kLongestRepeatDelay, kShortestRepeatInterval to kLongestRepeatInterval), with a press window
// (keyWindow) that carries the delay, its tolerance, the lateness and kRepeatSlack within twice
// max_wait. Of repeat, jitter and lateness are used; learned is not looked at.
bool repeatLearnable(const KeyRepeat& repeat, const ros::Duration& max_wait);

// Learns the key repeat from the keys as they come, and gives each the window it counts. Bytes that
// open a cursor key's sequence (ESC, '[') leave the hold as it was and count max_wait: the final
// byte follows at once. No clock is read: stamps and arrivals come with the keys. A hold teaches
// once it has kTeachingGaps later gaps at a steady, learnable interval after a learnable delay
// (repeatLearnable) of at least two intervals; it reports (changed) at most once. A byte that comes
// less than kShortestRepeatInterval after the byte before it (a paste) counts max_wait.
class RepeatLearner
{
public:
  struct Heard
  {
    KeyKind kind;
    ros::Duration window;
    bool changed;  // this byte taught a repeat that differs from the one reported last
    bool taught;   // this byte taught the repeat, changed or not
  };

  // Starts from a repeat learned before (kept by an earlier run): learned, its delay, interval and
  // jitter; each hold still teaches, and one that teaches the same reports nothing.
  void startFrom(const KeyRepeat& repeat);

  // A byte stamped stamp (the keyboard node's clock), arrived at arrival (this node's clock).
  Heard heard(char key, const ros::Time& stamp, const ros::Time& arrival, const ros::Duration& max_wait);

  const KeyRepeat& repeat() const
  {
    return repeat_;
  }

private:
  // Where a byte stands in its hold (0: its first byte, 1: its second, 2: later), and its gap in ns
  // after the byte before it of the same key.
  struct Place
  {
    int position;
    int64_t gap;
  };

  void noteLateness(const ros::Time& stamp, const ros::Time& arrival);
  Place place(char key, const ros::Time& stamp);
  bool teaches(const Place& place, const ros::Duration& max_wait) const;
  void keepJitter(KeyKind kind, const Place& place, bool teaches);
  bool learn();
  int64_t holdDelay() const;
  int64_t holdInterval() const;
  void remember(std::vector<int64_t>& seen, size_t& next, int64_t value);
  static ros::Duration largest(const std::vector<int64_t>& seen);

  KeyRepeat repeat_;
  KeyRepeat reported_;  // the repeat as reported last (changed)
  bool heard_any_ = false;
  ros::Time previous_;  // the latest byte of any key
  bool holding_ = false;
  bool hold_reported_ = false;  // the hold has reported its repeat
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

}  // namespace vozevudu

#endif  // VOZEVUDU_DECISIONS_KEY_REPEAT_H
