// The file tavik_teleop keeps the learned key repeat in: its form, what of it is trusted, and its
// writing, in a temporary folder.
#include <gtest/gtest.h>

#include "vozevudu/nodes/repeat_store.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{
// One kept file and what reading it must give; why is compared only as a prefix, so a row can
// leave out the tail of a long message.
struct KeptCase
{
  const char* what;
  const char* text;
  bool usable;
  const char* why;  // the start of it
};

// Rows fail in two ways: the text breaks the form, or it parses but its values are refused. "cut
// short" lacks only the final newline, and the 19-digit delay would still fit a signed 64-bit
// integer, yet both count as form errors.
TEST(KeptRepeat, OnlyTheFormThisVersionWritesOfARepeatThisNodeLearnsIsTrusted)
{
  // cases[0] and cases[11] are picked by index after the loop, so a row inserted before either
  // shifts what those checks read.
  const KeptCase cases[] = {
      {"Xorg's", "vozevudu key repeat 1\ndelay_ns 660000000\ninterval_ns 40000000\njitter_ns 3000000\n", true, ""},
      {"another version", "vozevudu key repeat 2\ndelay_ns 660000000\ninterval_ns 40000000\njitter_ns 0\n", false,
       "is of another version (\"vozevudu key repeat 2\")"},
      {"empty", "", false, "is not in the form"},
      {"no heading", "delay_ns 660000000\ninterval_ns 40000000\njitter_ns 0\n", false, "is not in the form"},
      {"cut short", "vozevudu key repeat 1\ndelay_ns 660000000\ninterval_ns 40000000\njitter_ns 0", false,
       "is not in the form"},
      {"a field missing", "vozevudu key repeat 1\ndelay_ns 660000000\ninterval_ns 40000000\n", false,
       "is not in the form"},
      {"fields in another order", "vozevudu key repeat 1\ninterval_ns 40000000\ndelay_ns 660000000\njitter_ns 0\n",
       false, "is not in the form"},
      {"a sign", "vozevudu key repeat 1\ndelay_ns -660000000\ninterval_ns 40000000\njitter_ns 0\n", false,
       "is not in the form"},
      {"seconds", "vozevudu key repeat 1\ndelay_ns 0.66\ninterval_ns 40000000\njitter_ns 0\n", false,
       "is not in the form"},
      {"too many digits", "vozevudu key repeat 1\ndelay_ns 6600000000000000000\ninterval_ns 40000000\njitter_ns 0\n",
       false, "is not in the form"},
      {"a paste's interval", "vozevudu key repeat 1\ndelay_ns 1500000000\ninterval_ns 2000\njitter_ns 0\n", false,
       "holds a repeat this node does not learn (delay 1.50 s, interval 0.00 s, jitter 0.00 s at ~max_wait 0.50 s)"},
      {"a delay the press window cannot carry",
       "vozevudu key repeat 1\ndelay_ns 1200000000\ninterval_ns 40000000\n"
       "jitter_ns 0\n",
       false, "holds a repeat this node does not learn (delay 1.20 s"},
      {"a zero interval", "vozevudu key repeat 1\ndelay_ns 500000000\ninterval_ns 0\njitter_ns 0\n", false,
       "holds a repeat this node does not learn"},
  };
  for (const KeptCase& c : cases)
  {
    // The 0.5 s is the wait that refusals quote as ~max_wait. The 1.2 s delay is refused at 0.5 s
    // but accepted at 0.7 s below.
    const vozevudu::KeptRepeat kept = vozevudu::readKeptRepeat(c.text, ros::Duration(0.5));
    EXPECT_EQ(c.usable, kept.usable) << c.what;
    EXPECT_EQ(c.usable, kept.repeat.learned) << c.what;
    // rfind from position 0 can match only at the start, so 0 means the reason begins with c.why.
    // An empty c.why matches any reason, so usable rows check nothing here.
    EXPECT_EQ(0u, kept.why.rfind(c.why, 0)) << c.what << ": " << kept.why;
  }
  const vozevudu::KeptRepeat xorg = vozevudu::readKeptRepeat(cases[0].text, ros::Duration(0.5));
  EXPECT_EQ(ros::Duration(0.66), xorg.repeat.delay);
  EXPECT_EQ(ros::Duration(0.04), xorg.repeat.interval);
  EXPECT_EQ(ros::Duration(0.003), xorg.repeat.jitter);
  // Carried by a longer window.
  EXPECT_TRUE(vozevudu::readKeptRepeat(cases[11].text, ros::Duration(0.7)).usable);
}

// The node's name is appended to home + "/vozevudu/key_repeat", so a namespace such as /lab
// becomes a subfolder and equal names in two namespaces stay apart.
TEST(KeptRepeat, EachNodeHasAFileOfItsOwnUnderTheRosHome)
{
  EXPECT_EQ("/var/lib/vozevudu/vozevudu/key_repeat/r1_tavik_teleop",
            vozevudu::keptRepeatPath("/var/lib/vozevudu", "/r1_tavik_teleop"));
  EXPECT_EQ("/h/.ros/vozevudu/key_repeat/lab/r1_tavik_teleop",
            vozevudu::keptRepeatPath("/h/.ros", "/lab/r1_tavik_teleop"));
}

// Names come in readdir's order, unsorted. A folder that cannot be opened gives an empty list, the
// same as an empty one.
std::vector<std::string> folderEntries(const std::string& folder)
{
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str()))
  {
    while (const dirent* entry = readdir(dir))
      if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
        names.push_back(entry->d_name);
    closedir(dir);
  }
  return names;
}

TEST(RepeatStore, KeepsTheNewestOnTheWayOutAndTheNextLoadStartsFromIt)
{
  // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
  // literal.
  char folder[] = "/tmp/vozevudu-repeat-store-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(folder));
  const std::string path = vozevudu::keptRepeatPath(folder, "/lab/r1_tavik_teleop");
  vozevudu::KeyRepeat kept;
  {
    // The inner scope destroys the store before the file is read, so whatever it writes on
    // destruction is there by then.
    vozevudu::RepeatStore store(path);
    EXPECT_FALSE(store.load(ros::Duration(0.5), kept)) << "none kept yet";
    vozevudu::KeyRepeat repeat;
    repeat.learned = true;
    repeat.interval = ros::Duration(0.04);
    repeat.jitter = ros::Duration(0.002);
    // Three repeats are kept in turn; only the last, 0.66 s, may appear in the file, as 660000000
    // ns.
    for (const double delay : {0.5, 0.6, 0.66})
    {
      repeat.delay = ros::Duration(delay);
      store.keep(repeat);
    }
  }
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ("vozevudu key repeat 1\ndelay_ns 660000000\ninterval_ns 40000000\njitter_ns 2000000\n", text.str());
  // The temporary file was renamed, none is left.
  EXPECT_EQ(std::vector<std::string>{"r1_tavik_teleop"},
            folderEntries(std::string(folder) + "/vozevudu/key_repeat/lab"));

  // A second store on the same path plays the next run: it shares nothing with the first but the
  // file.
  vozevudu::RepeatStore again(path);
  ASSERT_TRUE(again.load(ros::Duration(0.5), kept));
  EXPECT_TRUE(kept.learned);
  EXPECT_EQ(ros::Duration(0.66), kept.delay);

  // A folder where the file should be cannot be read: ignored.
  const std::string blocked = vozevudu::keptRepeatPath(folder, "/blocked");
  // mkdir makes one level only, so this relies on the first store having created the key_repeat
  // folder.
  ASSERT_EQ(0, mkdir(blocked.c_str(), 0755));
  EXPECT_FALSE(vozevudu::RepeatStore(blocked).load(ros::Duration(0.5), kept));
  EXPECT_EQ(0, system((std::string("rm -rf ") + folder).c_str()));
}

}  // namespace
