// What the key releases, where the keyboard node sends them, make of the cursor key that counts.
// Pure: no ROS node, no clock reading, no I/O.
#ifndef VOZEVUDU_DECISIONS_KEY_RELEASE_H
#define VOZEVUDU_DECISIONS_KEY_RELEASE_H

#include <ros/duration.h>
#include <ros/time.h>

namespace vozevudu
{
// A keyboard node whose terminal reports key releases sends each release of a cursor key on a topic
// of its own, the letter ('A'..'D') stamped when it was read; its keys still come as the terminal's
// bytes, a press and each repeat as ESC, '[', letter. With releases a cursor key counts until its
// release, and a release ends it at once. The bound that stays is a safety net (a stuck key repeats
// forever, a release can be lost with a link): a press counts at most twice max_wait, time enough for
// a desktop's first repeat, and each repeat at most what a repeat counts without releases. A keyboard
// node without releases leaves every window as it is.
//
// Fed every key byte and every release in order of arrival. The two come over connections of their
// own, so a byte of the released key stamped before its release may arrive after it: it is stale.
class KeyRelease
{
public:
  // Whether a byte stamped stamp is a stale one of the key a release ended: that key's letter, or an
  // ESC or '[' that opened a sequence, stamped before the release. It changes nothing.
  bool stale(char key, const ros::Time& stamp) const;

  // The window of a byte that is not stale, stamped stamp, whose window starts at start. window: what
  // it counts without releases; repeat_window: what a repeat counts without releases (the learned
  // repeat's window, or max_wait before one is learned). releases: the release topic has a publisher.
  // A cursor letter is a repeat when it is the letter of the cursor key that still counts, not
  // released; else a press.
  ros::Duration heard(char key, const ros::Time& stamp, const ros::Time& start, bool releases,
                      const ros::Duration& window, const ros::Duration& repeat_window, const ros::Duration& max_wait);

  // A release of key stamped stamp; true when it ends the key that counts: the newest cursor letter
  // (whatever ESC, '[' or other bytes came after it), not released yet, stamped at or before it.
  bool released(char key, const ros::Time& stamp);

  // Whether the newest cursor letter counts by its release (it came while releases had a publisher,
  // and is not released yet): the publisher's link is worth watching.
  bool awaitsRelease() const
  {
    return by_release_ && !released_;
  }

  // The releases' publisher has gone, or was not there after all: the newest cursor letter awaits no
  // release any more. What it then counts: the window it has without releases.
  ros::Duration releasesLost()
  {
    by_release_ = false;
    return without_;
  }

private:
  char letter_ = 0;  // the newest cursor letter
  ros::Time stamp_;  // its stamp
  ros::Time start_;  // where its window starts
  ros::Duration window_;
  ros::Duration without_;    // its window without releases
  bool by_release_ = false;  // it came while releases had a publisher
  bool released_ = false;    // a release ended it
  bool ended_ = false;       // a release has ended a key: ended_letter_ at ended_stamp_
  char ended_letter_ = 0;
  ros::Time ended_stamp_;
};

}  // namespace vozevudu

#endif  // VOZEVUDU_DECISIONS_KEY_RELEASE_H
