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

// What a repeat's next byte may be late by beyond its due time: the lateness seen and kRepeatSlack.
int64_t beyondDue(const KeyRepeat& repeat)
{
  return repeat.lateness.toNSec() + kRepeatSlack.toNSec();
}

// How long a press must count for its first repeat to come within it, in ns.
int64_t pressWindowNeeded(const KeyRepeat& repeat)
{
  return repeat.delay.toNSec() + firstRepeatTolerance(repeat) + beyondDue(repeat);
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
  if (kind == KeyKind::repeat)
    return fromNSec(
        std::min(repeat.interval.toNSec() + laterRepeatTolerance(repeat) + beyondDue(repeat), max_wait.toNSec()));
  return fromNSec(std::min(std::max(pressWindowNeeded(repeat), max_wait.toNSec()), 2 * max_wait.toNSec()));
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

bool repeatLearnable(const KeyRepeat& repeat, const ros::Duration& max_wait)
{
  const bool keyboard = repeat.delay >= kShortestRepeatDelay && repeat.delay <= kLongestRepeatDelay &&
                        repeat.interval >= kShortestRepeatInterval && repeat.interval <= kLongestRepeatInterval;
  return keyboard && pressWindowNeeded(repeat) <= 2 * max_wait.toNSec();
}

RepeatLearner::Heard RepeatLearner::heard(char key, const ros::Time& stamp, const ros::Time& arrival,
                                          const ros::Duration& max_wait)
{
  noteLateness(stamp, arrival);
  if (key == '\x1b' || key == '[')
    return {KeyKind::press, max_wait, false, false};
  // A byte sooner after the one before than any keyboard repeats (a paste, a program's keys) is no
  // repeat and no press that one follows: it counts max_wait, as before anything is learned.
  const bool burst = heard_any_ && stamp >= previous_ &&
                     stamp.toNSec() - previous_.toNSec() < static_cast<uint64_t>(kShortestRepeatInterval.toNSec());
  heard_any_ = true;
  previous_ = stamp;
  const Place at = place(key, stamp);
  const KeyKind kind = burst ? KeyKind::press : repeatKind(repeat_, at.position, fromNSec(at.gap));
  const bool teaching = teaches(at, max_wait);
  keepJitter(kind, at, teaching);
  const bool changed = teaching && learn();
  return {kind, burst ? max_wait : keyWindow(kind, repeat_, max_wait), changed, teaching};
}

void RepeatLearner::startFrom(const KeyRepeat& repeat)
{
  repeat_.learned = true;
  repeat_.delay = repeat.delay;
  repeat_.interval = repeat.interval;
  remember(deviations_, next_deviation_, repeat.jitter.toNSec());
  repeat_.jitter = largest(deviations_);
  reported_ = repeat_;
}

void RepeatLearner::noteLateness(const ros::Time& stamp, const ros::Time& arrival)
{
  // Signed: any two ros::Time values differ by less than 2^63 ns. A stamp ahead of its arrival was
  // not late; one an hour late keeps every window at its longest, as later ones would, and fits a
  // ros::Duration.
  const int64_t late = static_cast<int64_t>(arrival.toNSec()) - static_cast<int64_t>(stamp.toNSec());
  remember(latenesses_, next_lateness_, std::min<int64_t>(std::max<int64_t>(late, 0), 3600 * 1000000000LL));
  repeat_.lateness = largest(latenesses_);
}

RepeatLearner::Place RepeatLearner::place(char key, const ros::Time& stamp)
{
  // A hold is one key's bytes, its second within the longest delay of its first, each later one within
  // the longest interval of the one before. A byte that breaks a hold before its later bytes may still
  // be the first repeat of the byte before it (taps, then a hold): the two start the next hold. After
  // later bytes it is a press: the key was let go, and a first repeat follows a press, never a repeat.
  // Jitter makes single gaps uneven, so an uneven gap does not break a hold; it keeps the hold from
  // teaching (teaches).
  Place at = {0, 0};
  if (holding_ && key == key_ && stamp > last_)
  {
    at.gap = static_cast<int64_t>(stamp.toNSec() - last_.toNSec());
    const bool has_first = first_ > press_;
    if (has_first && at.gap <= kLongestRepeatInterval.toNSec())
    {
      at.position = 2;
      recent_gaps_[later_ % kTeachingGaps] = at.gap;
      ++later_;
    }
    else if (at.gap <= kLongestRepeatDelay.toNSec() && later_ == 0)
    {
      at.position = 1;
      if (has_first)
        press_ = last_;
      first_ = stamp;
    }
  }
  if (at.position == 0)
  {
    at.gap = 0;  // no gap within a hold: maybe more than a ros::Duration holds
    holding_ = true;
    hold_reported_ = false;
    key_ = key;
    press_ = first_ = stamp;
    later_ = 0;
  }
  last_ = stamp;
  return at;
}

int64_t RepeatLearner::holdDelay() const
{
  return static_cast<int64_t>(first_.toNSec() - press_.toNSec());
}

int64_t RepeatLearner::holdInterval() const
{
  return later_ > 0 ? static_cast<int64_t>(last_.toNSec() - first_.toNSec()) / later_ : 0;
}

bool RepeatLearner::teaches(const Place& at, const ros::Duration& max_wait) const
{
  // Once the hold has kTeachingGaps later gaps, the latest of them each near the hold's mean interval
  // (steady: not taps), and a delay of at least two intervals (a person's taps, however even, come as
  // often after the first as after the second), at a repeat a keyboard makes whose delay the press
  // window carries.
  if (at.position != 2 || later_ < kTeachingGaps)
    return false;
  const int64_t mean = holdInterval();
  const int64_t delay = holdDelay();
  int64_t spread = 0;
  for (const int64_t recent : recent_gaps_)
    spread = std::max(spread, distance(recent, mean));
  if (delay < 2 * mean || spread > kRepeatTolerance.toNSec() + mean / 2)
    return false;
  KeyRepeat taught = repeat_;
  taught.delay = fromNSec(delay);
  taught.interval = fromNSec(mean);
  // The jitter a first teaching hold adds (keepJitter).
  if (!repeat_.learned)
    taught.jitter = std::max(taught.jitter, fromNSec(spread));
  return repeatLearnable(taught, max_wait);
}

void RepeatLearner::keepJitter(KeyKind kind, const Place& at, bool teaches)
{
  if (kind == KeyKind::repeat)
    remember(deviations_, next_deviation_,
             distance(at.gap, (at.position == 1 ? repeat_.delay : repeat_.interval).toNSec()));
  else if (teaches && !repeat_.learned)
    for (const int64_t recent : recent_gaps_)
      remember(deviations_, next_deviation_, distance(recent, holdInterval()));
  repeat_.jitter = largest(deviations_);
}

bool RepeatLearner::learn()
{
  // Every teaching byte refines what is learned; the hold reports it once, when it differs from the
  // repeat reported last: the delay by more than its tolerance, or the interval by more than a tenth.
  repeat_.learned = true;
  repeat_.delay = fromNSec(holdDelay());
  repeat_.interval = fromNSec(holdInterval());
  if (hold_reported_)
    return false;
  const bool changed =
      !reported_.learned ||
      distance(repeat_.delay.toNSec(), reported_.delay.toNSec()) > firstRepeatTolerance(repeat_) ||
      distance(repeat_.interval.toNSec(), reported_.interval.toNSec()) > repeat_.interval.toNSec() / 10;
  if (changed)
  {
    reported_ = repeat_;
    hold_reported_ = true;
  }
  return changed;
}

}  // namespace vozevudu
