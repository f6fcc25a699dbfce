/*
 * Carries a learned key repeat from one run to the next in a small text file. Loading happens on
 * the caller's thread, and the parser takes only the exact layout that the text builder produces.
 * Keeping just leaves the newest repeat under the mutex and wakes the store's own thread, which
 * waits for changes to settle and then replaces the file through a temporary one. Destruction
 * stops and joins that thread, after it has tried to write a repeat still waiting.
 */
#include "vozevudu/nodes/repeat_store.h"

#include <ros/console.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

namespace vozevudu
{
const char* const kKeptRepeatHeading = "vozevudu key repeat 1";

namespace
{
// How long the store waits for the repeat to stop changing before it writes it: a hold teaches on
// every repeat, and its end is the moment to keep what it taught.
const std::chrono::milliseconds kKeepQuiet(500);

// A file longer than this is not one the store wrote.
const size_t kLongestFile = 4096;

// A first line that starts like this but is not kKeptRepeatHeading, such as one ending in 2, is
// reported as another version instead of as a malformed file.
const char* const kHeadingStart = "vozevudu key repeat ";
// In the order of the lines in the file: keptRepeatText() and readKeptRepeat() both go by these
// indexes.
const char* const kFields[] = {"delay_ns", "interval_ns", "jitter_ns"};

std::string seconds(const ros::Duration& d)
{
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", d.toSec());
  return text;
}

// A count of ns as the file has it: digits only, at most 18 of them (no overflow, no sign).
bool readNanoseconds(const std::string& text, int64_t& ns)
{
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // Cannot throw: eighteen nines are below the int64_t limit of about 9.22e18.
  ns = std::stoll(text);
  return true;
}

std::vector<std::string> linesOf(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline gives the same lines with or without a final newline, so readKeptRepeat() has to check
  // for that newline itself.
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// Creates each folder of path's parent that is missing; 0 or an errno.
int makeParents(const std::string& path)
{
  // Starts at 1 to pass over the root slash, and leaves out the last component: /a/b/c makes /a,
  // then /a/b.
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
  {
    const std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
      return errno;
  }
  return 0;
}
}  // namespace

// A variable set to nothing counts as unset. Test for an empty result before calling
// keptRepeatPath(), which would build a path at the root from it.
std::string rosHome()
{
  const char* ros_home = std::getenv("ROS_HOME");
  if (ros_home && *ros_home)
    return ros_home;
  const char* home = std::getenv("HOME");
  if (home && *home)
    return std::string(home) + "/.ros";
  return "";
}

std::string keptRepeatPath(const std::string& ros_home, const std::string& node_name)
{
  // A name with or without its leading slash gives the same path.
  return ros_home + "/vozevudu/key_repeat" + (node_name.empty() || node_name[0] != '/' ? "/" : "") + node_name;
}

std::string keptRepeatText(const KeyRepeat& repeat)
{
  std::ostringstream out;
  out << kKeptRepeatHeading << "\n"
      << kFields[0] << " " << repeat.delay.toNSec() << "\n"
      << kFields[1] << " " << repeat.interval.toNSec() << "\n"
      << kFields[2] << " " << repeat.jitter.toNSec() << "\n";
  return out.str();
}

KeptRepeat readKeptRepeat(const std::string& text, const ros::Duration& max_wait)
{
  KeptRepeat kept = {false, KeyRepeat(), ""};
  const std::vector<std::string> lines = linesOf(text);
  if (!lines.empty() && lines[0] != kKeptRepeatHeading && lines[0].rfind(kHeadingStart, 0) == 0)
  {
    kept.why = "is of another version (\"" + lines[0] + "\")";
    return kept;
  }
  // The reason for each plain return from here until the values are parsed.
  kept.why = "is not in the form this version writes";
  // The line count is tested first, so that text is not empty when back() is called.
  if (lines.size() != 4 || lines[0] != kKeptRepeatHeading || text.back() != '\n')
    return kept;
  int64_t values[3];
  for (int i = 0; i < 3; ++i)
  {
    const std::string prefix = std::string(kFields[i]) + " ";
    if (lines[i + 1].rfind(prefix, 0) != 0 || !readNanoseconds(lines[i + 1].substr(prefix.size()), values[i]))
      return kept;
  }
  // Eighteen digits of ns are under 1e9 s, which fits the 32-bit seconds of ros::Duration.
  kept.repeat.delay.fromNSec(values[0]);
  kept.repeat.interval.fromNSec(values[1]);
  kept.repeat.jitter.fromNSec(values[2]);
  if (values[1] == 0 || !repeatLearnable(kept.repeat, max_wait))
  {
    kept.why = "holds a repeat this node does not learn (delay " + seconds(kept.repeat.delay) + ", interval " +
               seconds(kept.repeat.interval) + ", jitter " + seconds(kept.repeat.jitter) + " at ~max_wait " +
               seconds(max_wait) + ")";
    return kept;
  }
  kept.usable = true;
  kept.repeat.learned = true;
  kept.why.clear();
  return kept;
}

RepeatStore::RepeatStore(std::string path) : path_(std::move(path))
{
  // With an empty path no thread starts; keep() then returns at once and the destructor has
  // nothing to join.
  if (!path_.empty())
    thread_ = std::thread(&RepeatStore::run, this);
}

RepeatStore::~RepeatStore()
{
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex, so that the change cannot fall between run()'s test of its condition
    // and its sleep, where the wake-up would be lost.
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable())
    thread_.join();
}

bool RepeatStore::load(const ros::Duration& max_wait, KeyRepeat& repeat)
{
  if (path_.empty())
  {
    ROS_WARN("neither ROS_HOME nor HOME is set: the learned key repeat is not kept for the next run");
    return false;
  }
  const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT)
  {
    ROS_INFO("no key repeat kept in %s yet: learning it from the first hold", path_.c_str());
    return false;
  }
  std::string text;
  int error = fd < 0 ? errno : 0;
  if (fd >= 0)
  {
    // One byte over the limit, so that a file that is too long shows as such without being read
    // whole.
    char buffer[kLongestFile + 1];
    ssize_t got = 0;
    while (text.size() <= kLongestFile && (got = read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<size_t>(got));
    if (got < 0)
      error = errno;
    close(fd);
  }
  KeptRepeat kept = {false, KeyRepeat(), ""};
  if (error)
    kept.why = std::string("cannot be read (") + std::strerror(error) + ")";
  else if (text.size() > kLongestFile)
    kept.why = "is not in the form this version writes";
  else
    kept = readKeptRepeat(text, max_wait);
  if (!kept.usable)
  {
    ROS_WARN("the key repeat kept in %s %s: ignored, learning it afresh", path_.c_str(), kept.why.c_str());
    return false;
  }
  repeat = kept.repeat;
  return true;
}

void RepeatStore::keep(const KeyRepeat& repeat)
{
  if (path_.empty())
    return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    latest_ = repeat;
    // unwritten_ lasts until run() takes the repeat; fresh_ only restarts its quiet period.
    unwritten_ = fresh_ = true;
  }
  wake_.notify_one();
}

void RepeatStore::run()
{
  bool warned = false;
  std::unique_lock<std::mutex> lock(mutex_);
  while (true)
  {
    wake_.wait(lock, [this] { return unwritten_ || stopping_; });
    // Stopping ends the thread only when nothing is left to write.
    if (!unwritten_)
      return;
    // Until no newer repeat has come for kKeepQuiet, or the node stops.
    while (!stopping_)
    {
      fresh_ = false;
      // False means 500 ms passed without a new repeat. Repeats kept at 0, 300 and 600 ms lead to
      // one write at about 1100 ms.
      if (!wake_.wait_for(lock, kKeepQuiet, [this] { return fresh_ || stopping_; }))
        break;
    }
    const KeyRepeat repeat = latest_;
    // Cleared before the mutex is released: a repeat kept during the write sets it again and gets
    // its own round. Writing unlocked keeps keep() from waiting for the disk.
    unwritten_ = false;
    lock.unlock();
    std::string error;
    if (!write(repeat, error) && !warned)
    {
      ROS_WARN("could not keep the learned key repeat in %s (%s): the next run learns it afresh", path_.c_str(),
               error.c_str());
      warned = true;
    }
    lock.lock();
  }
}

bool RepeatStore::write(const KeyRepeat& repeat, std::string& error) const
{
  if (const int made = makeParents(path_))
  {
    error = std::strerror(made);
    return false;
  }
  // In the same folder as the target, because rename() replaces a file in one step only within a
  // file system.
  std::string temporary = path_ + ".XXXXXX";
  const int fd = mkstemp(&temporary[0]);
  if (fd < 0)
  {
    error = std::strerror(errno);
    return false;
  }
  const std::string text = keptRepeatText(repeat);
  size_t written = 0;
  while (written < text.size())
  {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    written += static_cast<size_t>(n);
  }
  // mkstemp() creates the file for its owner alone, hence the mode. The data is synced before the
  // rename, so that a crash does not leave the final name on an incomplete file.
  const bool complete = written == text.size() && fchmod(fd, 0644) == 0 && fsync(fd) == 0;
  // Saved now because close() may overwrite errno.
  const int write_error = errno;
  // close() comes first so that it runs on every path; the rename is reached only with a complete
  // file.
  if (close(fd) != 0 || !complete || rename(temporary.c_str(), path_.c_str()) != 0)
  {
    error = std::strerror(complete ? errno : write_error);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace vozevudu
