#include "vozevudu/decisions/key_repeat.h"

#include <algorithm>

namespace vozevudu
{
namespace
{
ros::Duration fromNSec(int64_t ns)
{
  ros::Duration d;
  d.fromNSec(ns);
  return d;
}

// The tolerance around a due repeat (kRepeatTolerance), at most cap ns.
int64_t tolerance(const KeyRepeat& repeat, int64_t cap)
{
  return std::min(kRepeatTolerance.toNSec() + 2 * repeat.jitter.toNSec(), cap);
}

int64_t firstRepeatTolerance(const KeyRepeat& repeat)
{
  return tolerance(repeat, repeat.delay.toNSec() / 4);
}

int64_t laterRepeatTolerance(const KeyRepeat& repeat)
{
  return tolerance(repeat, repeat.interval.toNSec());
}

int64_t distance(int64_t a, int64_t b)
{
  return a > b ? a - b : b - a;
}
}  // namespace

KeyKind repeatKind(const KeyRepeat& repeat, int position, const ros::Duration& gap)
{
  if (!repeat.learned || position == 0)
    return KeyKind::press;
  const bool due = position == 1 ? distance(gap.toNSec(), repeat.delay.toNSec()) <= firstRepeatTolerance(repeat)
                                 : distance(gap.toNSec(), repeat.interval.toNSec()) <= laterRepeatTolerance(repeat);
  return due ? KeyKind::repeat : KeyKind::press;
}

ros::Duration keyWindow(KeyKind kind, const KeyRepeat& repeat, const ros::Duration& max_wait)
{
  if (!repeat.learned)
    return max_wait;
  // In nanoseconds: max_wait is at most kLongestMaxWait, the rest a few seconds.
  const int64_t beyond = repeat.lateness.toNSec() + kRepeatSlack.toNSec();
  if (kind == KeyKind::repeat)
    return fromNSec(std::min(repeat.interval.toNSec() + laterRepeatTolerance(repeat) + beyond, max_wait.toNSec()));
  const int64_t window = repeat.delay.toNSec() + firstRepeatTolerance(repeat) + beyond;
  return fromNSec(std::min(std::max(window, max_wait.toNSec()), 2 * max_wait.toNSec()));
}

void RepeatLearner::remember(std::vector<int64_t>& seen, size_t& next, int64_t value)
{
  if (seen.size() < kRepeatMemory)
    seen.push_back(value);
  else
    seen[next] = value;
  next = (next + 1) % kRepeatMemory;
}

ros::Duration RepeatLearner::largest(const std::vector<int64_t>& seen)
{
  return fromNSec(seen.empty() ? 0 : *std::max_element(seen.begin(), seen.end()));
}

RepeatLearner::Heard RepeatLearner::heard(char key, const ros::Time& stamp, const ros::Time& arrival,
                                          const ros::Duration& max_wait)
{
  // Signed: any two ros::Time values differ by less than 2^63 ns. A stamp ahead of its arrival was
  // not late.
  const int64_t late = static_cast<int64_t>(arrival.toNSec()) - static_cast<int64_t>(stamp.toNSec());
  remember(latenesses_, next_lateness_, std::max<int64_t>(late, 0));
  repeat_.lateness = largest(latenesses_);
  if (key == '\x1b' || key == '[')
    return {KeyKind::press, max_wait, false};

  // Where the byte stands in its hold: a hold is one key's bytes, its second within the longest
  // delay of its first, each later one within the longest interval of the one before. A byte that
  // breaks a hold before its later bytes may still be the first repeat of the byte before it (taps,
  // then a hold): the two start the next hold. After later bytes it is a press: the key was let go,
  // and a first repeat follows a press, never a repeat. Jitter makes single gaps uneven, so an
  // uneven gap does not break a hold; it keeps the hold from teaching (below).
  int position = 0;
  int64_t gap = 0;
  if (holding_ && key == key_ && stamp > last_)
  {
    gap = static_cast<int64_t>(stamp.toNSec() - last_.toNSec());
    const bool has_first = first_ > press_;
    if (has_first && gap <= kLongestRepeatInterval.toNSec())
    {
      position = 2;
      recent_gaps_[later_ % kTeachingGaps] = gap;
      ++later_;
    }
    else if (gap <= kLongestRepeatDelay.toNSec() && later_ == 0)
    {
      position = 1;
      if (has_first)
        press_ = last_;
      first_ = stamp;
    }
  }
  if (position == 0)
  {
    holding_ = true;
    key_ = key;
    press_ = first_ = stamp;
    later_ = 0;
  }
  last_ = stamp;

  const KeyKind kind = repeatKind(repeat_, position, fromNSec(gap));
  // A hold teaches once it has kTeachingGaps later gaps, the latest of them each near the hold's mean
  // interval (steady: not taps), and a delay of at least two intervals (a person's taps, however
  // even, come as often after the first as after the second).
  const int64_t mean = later_ > 0 ? static_cast<int64_t>(last_.toNSec() - first_.toNSec()) / later_ : 0;
  const int64_t delay = static_cast<int64_t>(first_.toNSec() - press_.toNSec());
  const bool teaches =
      position == 2 && later_ >= kTeachingGaps && delay >= 2 * mean &&
      std::all_of(recent_gaps_.begin(), recent_gaps_.end(),
                  [mean](int64_t recent) { return distance(recent, mean) <= kRepeatTolerance.toNSec() + mean / 2; });
  if (kind == KeyKind::repeat)
    remember(deviations_, next_deviation_, distance(gap, (position == 1 ? repeat_.delay : repeat_.interval).toNSec()));
  else if (teaches && !repeat_.learned)
    for (const int64_t recent : recent_gaps_)
      remember(deviations_, next_deviation_, distance(recent, mean));
  repeat_.jitter = largest(deviations_);

  bool changed = false;
  if (teaches)
  {
    repeat_.learned = true;
    repeat_.delay = fromNSec(delay);
    repeat_.interval = fromNSec(mean);
    changed = !reported_.learned ||
              distance(repeat_.delay.toNSec(), reported_.delay.toNSec()) > firstRepeatTolerance(repeat_) ||
              distance(repeat_.interval.toNSec(), reported_.interval.toNSec()) > repeat_.interval.toNSec() / 10;
    if (changed)
      reported_ = repeat_;
  }
  return {kind, keyWindow(kind, repeat_, max_wait), changed};
}

}  // namespace vozevudu
