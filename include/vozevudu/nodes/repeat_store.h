// Where tavik_teleop keeps the key repeat it learned, so that the next run starts from it: a small
// file per node under its ROS home, read once at the start and written from a thread of its own.
#ifndef VOZEVUDU_NODES_REPEAT_STORE_H
#define VOZEVUDU_NODES_REPEAT_STORE_H

#include "vozevudu/decisions/key_repeat.h"

#include <ros/duration.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace vozevudu
{
// The first line of the file: its form, and the version of that form.
extern const char* const kKeptRepeatHeading;

// The ROS home: ROS_HOME, else ~/.ros (HOME); empty when neither is set.
std::string rosHome();

// The file of the node of that full name ("/r1_tavik_teleop", "/lab/r1_tavik_teleop") under ros_home:
// ros_home/vozevudu/key_repeat/r1_tavik_teleop, lab/r1_tavik_teleop.
std::string keptRepeatPath(const std::string& ros_home, const std::string& node_name);

// The file's text for a learned repeat: its delay, interval and jitter in ns.
std::string keptRepeatText(const KeyRepeat& repeat);

struct KeptRepeat
{
  bool usable;
  KeyRepeat repeat;  // learned, when usable
  std::string why;   // what is wrong with it, when not
};

// What a file's text keeps: usable only in the form keptRepeatText writes, of this version, and a
// repeat this node learns at max_wait (repeatLearnable).
KeptRepeat readKeptRepeat(const std::string& text, const ros::Duration& max_wait);

// The learned repeat in its file. load() reads it, on the caller's thread, before the drive starts.
// keep() hands a repeat over and returns at once: a thread of the store's writes it, a temporary file
// renamed over the old one, once no other has come for kKeepQuiet (a hold teaches on every repeat),
// and on the way out.
class RepeatStore
{
public:
  // path: keptRepeatPath; empty for none (no ROS home): nothing is read or kept.
  explicit RepeatStore(std::string path);
  ~RepeatStore();

  // The repeat kept, into repeat, when usable (what the node starts from is its own to say); else one
  // log line that says why it starts afresh: none kept yet, or one that is unreadable, of another form
  // or version, or out of range.
  bool load(const ros::Duration& max_wait, KeyRepeat& repeat);

  void keep(const KeyRepeat& repeat);

  const std::string& path() const
  {
    return path_;
  }

  RepeatStore(const RepeatStore&) = delete;
  RepeatStore& operator=(const RepeatStore&) = delete;

private:
  void run();
  bool write(const KeyRepeat& repeat, std::string& error) const;

  const std::string path_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool unwritten_ = false;  // latest_ is not in the file yet
  bool fresh_ = false;      // a repeat came during the wait for quiet
  bool stopping_ = false;
  KeyRepeat latest_;    // the newest handed over
  std::thread thread_;  // last: started once the rest is set
};

}  // namespace vozevudu

#endif  // VOZEVUDU_NODES_REPEAT_STORE_H
