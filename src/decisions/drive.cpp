#include "vozevudu/decisions/drive.h"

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

bool operator==(const DriveSpeeds& a, const DriveSpeeds& b)
{
  return a.fl == b.fl && a.fr == b.fr && a.bl == b.bl && a.br == b.br;
}

bool keyCounts(const ros::Time& last_time, const ros::Time& now, const ros::Duration& max_wait)
{
  return last_time <= now && last_time.toNSec() + static_cast<uint64_t>(max_wait.toNSec()) > now.toNSec();
}

ros::Duration keyTimeLeft(const ros::Time& last_time, const ros::Time& now, const ros::Duration& max_wait)
{
  if (!keyCounts(last_time, now, max_wait))
    return ros::Duration(0, 0);
  // At most max_wait ahead of now, so it fits a ros::Duration.
  ros::Duration left;
  left.fromNSec(static_cast<int64_t>(last_time.toNSec() + static_cast<uint64_t>(max_wait.toNSec()) - now.toNSec()));
  return left;
}

ros::Time keyWindowStart(const ros::Time& stamp, const ros::Time& arrival)
{
  return std::min(stamp, arrival);
}

ClockCheck checkClock(const ros::Time& stamp, const ros::Time& arrival, const ros::Duration& max_wait)
{
  // In nanoseconds as signed 64-bit values: any two ros::Time values differ by less than 2^63 ns.
  const int64_t ahead_ns = static_cast<int64_t>(stamp.toNSec()) - static_cast<int64_t>(arrival.toNSec());
  const double offset = ahead_ns * 1e-9;
  if (ahead_ns > kClockAheadTolerance.toNSec())
    return {ClockAgreement::ahead, offset};
  // Stale: stamp + max_wait is not later than the arrival.
  if (ahead_ns <= -max_wait.toNSec())
    return {-ahead_ns > kReplayedKeyAge.toNSec() ? ClockAgreement::far_behind : ClockAgreement::stale, offset};
  return {ClockAgreement::agree, offset};
}

bool KeyDelivery::late(const ros::Time& stamp, const ros::Time& arrival)
{
  const int64_t now_stamp = static_cast<int64_t>(stamp.toNSec());
  const int64_t now_arrival = static_cast<int64_t>(arrival.toNSec());
  if (seen_)
  {
    const int64_t typed_apart = now_stamp - stamp_;
    const int64_t arrived_apart = now_arrival - arrival_;
    const int64_t delay_change = arrived_apart - typed_apart;
    const bool same_key = typed_apart >= 0 && typed_apart < kTypedApart;  // its verdict stands
    if (!same_key)
    {
      const bool delay_moved = typed_apart > 0 && typed_apart < kSteadyClock &&
                               (delay_change > kDelayChange || -delay_change > kDelayChange);
      const bool arrived_together = typed_apart > 0 && arrived_apart >= 0 && 2 * arrived_apart < typed_apart;
      late_ = delay_moved || arrived_together;
    }
  }
  seen_ = true;
  stamp_ = now_stamp;
  arrival_ = now_arrival;
  return late_;
}

const DriveSpeeds* drive_speeds(char key)
{
  for (const KeyRow& row : kKeyRows)
    if (row.key == key)
      return &row.speeds;
  return nullptr;
}

motors::set_motors commandFor(const DriveSpeeds& speeds)
{
  motors::set_motors command;
  command.fl_set = command.fr_set = command.bl_set = command.br_set = true;
  command.fl_speed = wire_speed(speeds.fl);
  command.fr_speed = wire_speed(speeds.fr);
  command.bl_speed = wire_speed(speeds.bl);
  command.br_speed = wire_speed(speeds.br);
  return command;
}

RatePass planRatePass(Situation situation, bool changed, std::chrono::steady_clock::time_point now,
                      std::chrono::steady_clock::time_point heartbeat, std::chrono::steady_clock::duration period,
                      std::chrono::steady_clock::duration key_left)
{
  // Holding sends nothing, so only the key's end can change anything then.
  RatePass pass = {false, heartbeat, std::chrono::steady_clock::time_point::max()};
  if (situation != Situation::holding)
  {
    pass.publish = changed || now >= heartbeat;
    if (pass.publish)
      pass.heartbeat = !changed && heartbeat + period > now ? heartbeat + period : now + period;
    pass.wake = pass.heartbeat;
  }
  if (key_left > std::chrono::steady_clock::duration::zero())
    pass.wake = std::min(pass.wake, now + key_left);
  return pass;
}

DriveDecision decideDrive(char last_key, const ros::Time& last_time, const ros::Time& now, const DriveSpeeds& current,
                          const ros::Duration& max_wait, bool key_dropped)
{
  if (!key_dropped && keyCounts(last_time, now, max_wait))
  {
    const DriveSpeeds* row = drive_speeds(last_key);
    if (row)
      return {Situation::driving, *row, false};
    return {Situation::holding, current, false};
  }
  return {Situation::idle, kStopped, !(current == kStopped)};
}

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

bool dropsKey(bool key_dropped, bool clock_can_move, const ros::Time& last_time, const ros::Time& now,
              const ros::Duration& max_wait)
{
  return !key_dropped && !clock_can_move && keyCounts(last_time, now, max_wait);
}

ClockStep clockStepBack(bool key_dropped, const ros::Time& last_time, const ros::Time& before, const ros::Time& now,
                        const ros::Duration& max_wait)
{
  if (key_dropped || now >= last_time)
    return {false, false, 0.0};
  // Any two ros::Time values differ by less than 2^63 ns.
  const double back = (static_cast<int64_t>(before.toNSec()) - static_cast<int64_t>(now.toNSec())) * 1e-9;
  return {true, keyCounts(last_time, before, max_wait), back};
}

}  // namespace vozevudu
