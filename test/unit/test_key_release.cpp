// What the key releases make of the cursor key that counts: its window, its end, stale bytes.
#include <gtest/gtest.h>

#include "decisions_fixture.h"
#include "vozevudu/decisions/key_release.h"

#include <vector>

namespace
{
using decisions_fixture::kStamp;

const char kEsc = 0x1b;
const ros::Duration kMaxWait(0.5);
const ros::Duration kRepeatWindow(0.07);  // what a learned repeat counts without releases

// One event in order of arrival: a key byte (release false) or a release, at seconds after kStamp,
// with the releases' publisher there or not (bytes only); what it should give: for a byte the window
// in seconds (-1: stale, nothing changes), for a release 1 when it ends the key, else 0; and whether
// the newest cursor letter then awaits its release.
struct Event
{
  bool release;
  char key;
  double at;
  bool releases;
  double expect;
  bool awaits;
};

struct ReleaseCase
{
  const char* what;
  std::vector<Event> events;
};

Event byte(char key, double at, bool releases, double window, bool awaits)
{
  return {false, key, at, releases, window, awaits};
}

Event release(char key, double at, bool ends, bool awaits)
{
  return {true, key, at, true, ends ? 1.0 : 0.0, awaits};
}

TEST(KeyRelease, AKeyCountsUntilItsReleaseWithinItsBound)
{
  const std::vector<ReleaseCase> cases = {
      {"no releases: every window as without them",
       {byte('A', 0.0, false, 0.5, false), byte('A', 0.5, false, 0.5, false), byte('x', 0.6, false, 0.5, false)}},
      {"a press counts twice max_wait, its repeats the repeat's window, the release ends it",
       {byte(kEsc, 0.0, true, 0.5, false), byte('[', 0.0, true, 0.5, false), byte('A', 0.0, true, 1.0, true),
        byte('A', 0.66, true, 0.07, true), byte('A', 0.7, true, 0.07, true), release('A', 0.72, true, false)}},
      {"a press whose bound ran out (repeat off) makes the next byte a press again",
       {byte('A', 0.0, true, 1.0, true), byte('A', 1.5, true, 1.0, true)}},
      {"after a release the same key is a press again",
       {byte('A', 0.0, true, 1.0, true), release('A', 0.1, true, false), byte('A', 0.3, true, 1.0, true)}},
      {"another cursor key is a press, and the release of the first leaves it",
       {byte('A', 0.0, true, 1.0, true), byte('C', 0.1, true, 1.0, true), release('A', 0.2, false, true),
        release('C', 0.3, true, false)}},
      {"the newest cursor letter ends whatever ESC, '[' or other byte came after it",
       {byte('A', 0.0, true, 1.0, true), byte(kEsc, 0.03, true, 0.5, true), byte('[', 0.03, true, 0.5, true),
        release('A', 0.04, true, false)}},
      {"a release stamped before its key, or a second one, ends nothing",
       {byte('A', 1.0, true, 1.0, true), release('A', 0.9, false, true), release('A', 1.0, true, false),
        release('A', 1.1, false, false)}},
      {"bytes of the released key stamped before the release are stale; others and later ones count",
       {byte('A', 0.0, true, 1.0, true), release('A', 0.5, true, false), byte(kEsc, 0.49, true, -1, false),
        byte('[', 0.49, true, -1, false), byte('A', 0.49, true, -1, false), byte('C', 0.45, true, 1.0, true),
        byte('A', 0.5, true, 1.0, true)}},
      {"a key that came without releases awaits none, even when they come after",
       {byte('A', 0.0, false, 0.5, false), release('A', 0.1, true, false), byte('A', 0.05, true, -1, false)}},
  };
  for (const ReleaseCase& c : cases)
  {
    vozevudu::KeyRelease keys;
    for (size_t i = 0; i < c.events.size(); ++i)
    {
      const Event& e = c.events[i];
      const ros::Time stamp = kStamp + ros::Duration(e.at);
      if (e.release)
      {
        EXPECT_EQ(e.expect == 1.0, keys.released(e.key, stamp)) << c.what << ", event " << i;
      }
      else if (keys.stale(e.key, stamp))
      {
        EXPECT_EQ(-1, e.expect) << c.what << ", event " << i << " was taken for stale";
      }
      else
      {
        const ros::Duration window = keys.heard(e.key, stamp, stamp, e.releases, kMaxWait, kRepeatWindow, kMaxWait);
        EXPECT_EQ(ros::Duration(e.expect), window) << c.what << ", event " << i;
      }
      EXPECT_EQ(e.awaits, keys.awaitsRelease()) << c.what << ", event " << i;
    }
  }
}

TEST(KeyRelease, AKeyWhoseReleasesHaveGoneAwaitsNoneAndTheNextPressCountsWithoutThem)
{
  vozevudu::KeyRelease keys;
  EXPECT_EQ(ros::Duration(1.0), keys.heard('A', kStamp, kStamp, true, kMaxWait, kRepeatWindow, kMaxWait));
  EXPECT_EQ(ros::Duration(0.5), keys.releasesLost()) << "not the window it has without releases";
  EXPECT_FALSE(keys.awaitsRelease());
  EXPECT_EQ(ros::Duration(0.5), keys.heard(kEsc, kStamp, kStamp, false, kMaxWait, kRepeatWindow, kMaxWait));
  EXPECT_FALSE(keys.awaitsRelease()) << "an ESC after the letter made it await its release again";
}

}  // namespace
