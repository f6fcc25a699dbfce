/*
 * Follows one driving key from press to release: heard() records it and picks how long it counts,
 * released() ends it once, and stale() then spots bytes stamped before that release.
 */
#include "vozevudu/decisions/key_release.h"

#include "vozevudu/decisions/drive.h"
#include "vozevudu/decisions/key_window.h"

namespace vozevudu
{
namespace
{
const char kEscape = 0x1b;
}  // namespace

bool KeyRelease::stale(char key, const ros::Time& stamp) const
{
  // ESC and '[' match too, being the bytes that lead a cursor key's letter.
  return ended_ && stamp < ended_stamp_ && (key == ended_letter_ || key == kEscape || key == '[');
}

ros::Duration KeyRelease::heard(char key, const ros::Time& stamp, const ros::Time& start, bool releases,
                                const ros::Duration& window, const ros::Duration& repeat_window,
                                const ros::Duration& max_wait)
{
  if (!drive_speeds(key))
    return window;
  // Tests the previous key's fields, so it must come before they are overwritten; with releases
  // and a max_wait of 0.5 s, a key that is no repeat counts 1 s.
  const bool repeat = key == letter_ && !released_ && keyCounts(start_, start, window_);
  const ros::Duration counts = !releases ? window : repeat ? repeat_window : max_wait + max_wait;
  letter_ = key;
  stamp_ = stamp;
  start_ = start;
  window_ = counts;
  without_ = window;
  by_release_ = releases;
  released_ = false;
  return counts;
}

bool KeyRelease::released(char key, const ros::Time& stamp)
{
  if (key != letter_ || letter_ == 0 || released_ || stamp < stamp_)
    return false;
  released_ = true;
  ended_ = true;
  ended_letter_ = key;
  ended_stamp_ = stamp;
  return true;
}

}  // namespace vozevudu
