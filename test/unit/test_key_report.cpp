// What the keyboard node makes of a terminal's bytes when it asks for key releases.
#include <gtest/gtest.h>

#include "vozevudu/decisions/key_report.h"

#include <string>
#include <vector>

namespace
{
using vozevudu::KeyReport;

// Only key bytes carry text, so the key stays 0 here; release() does the reverse, with the bytes
// left empty.
KeyReport bytes(const std::string& b)
{
  return {KeyReport::kKeyBytes, b, 0};
}
KeyReport release(char key)
{
  return {KeyReport::kRelease, "", key};
}
const KeyReport kFlags = {KeyReport::kFlagsAnswer, "", 0};
const KeyReport kAttributes = {KeyReport::kAttributesAnswer, "", 0};

// Turns a list into one line, so that a failed comparison prints something readable: an Up press
// and its release show as "bytes(ESC[A) release(A) ". Grouping counts too: bytes("a") then
// bytes("b") does not equal bytes("ab"), which holds the reader to joining neighbouring key bytes
// in one entry.
std::string show(const std::vector<KeyReport>& reports)
{
  std::string text;
  for (const KeyReport& r : reports)
  {
    if (r.kind == KeyReport::kKeyBytes)
    {
      text += "bytes(";
      for (const char c : r.bytes)
        text += (c == '\x1b') ? std::string("ESC") : std::string(1, c);
      text += ")";
    }
    else if (r.kind == KeyReport::kRelease)
      text += std::string("release(") + r.key + ")";
    else
      text += r.kind == KeyReport::kFlagsAnswer ? "flags" : "attributes";
    text += " ";
  }
  return text;
}

struct ReportCase
{
  const char* what;
  // Passed to setKeyReports(). The terminal's answers are taken out either way, but releases and
  // focus changes are read only when this is true.
  bool key_reports;
  std::string input;
  std::vector<KeyReport> expected;
};

// The input read a byte at a time, as it comes from the terminal split anywhere.
std::vector<KeyReport> readAll(bool key_reports, const std::string& input)
{
  // A new reader for each input, since keys held in one case would otherwise be released in the
  // next.
  vozevudu::KeyReportReader reader;
  reader.setKeyReports(key_reports);
  std::vector<KeyReport> out;
  // The cast keeps a byte such as 0xE9 at 233 where plain char is signed.
  for (const char c : input)
    reader.read(static_cast<uint8_t>(c), out);
  // Nothing is flushed here, so an input ending in a half sequence would lack those bytes in the
  // result.
  return out;
}

TEST(KeyReport, EachFormReadsAsTheTerminalMeantIt)
{
  // In a report the number after the colon is the event: 1 press, 2 repeat, 3 release. The one
  // before it is 1 plus the modifiers: in "\x1b[97;2:3u", 97 is 'a' and 2 is Shift, so it gives
  // release('A'). Only A to D, typed as capitals or sent by cursor keys, give a release. A hex
  // escape takes in every hex digit after it, so an Escape followed by a digit or a letter from A
  // to F needs its literal split there.
  const ReportCase cases[] = {
      // The answers, taken out whichever the mode; what is typed around them stays in order.
      {"kitty's answers between keys",
       false,
       "x\x1b[?0u\x1b[?62;22c\x1b[Ay",
       {bytes("x"), kFlags, kAttributes, bytes("\x1b[Ay")}},
      {"device attributes alone", false, "\x1b[?1;2c", {kAttributes}},
      {"without key reports a report passes as it came", false, "\x1b[1;1:3A\x1b[O", {bytes("\x1b[1;1:3A\x1b[O")}},
      // Cursor keys.
      {"press", true, "\x1b[A", {bytes("\x1b[A")}},
      {"press, two repeats, release",
       true,
       "\x1b[B\x1b[1;1:2B\x1b[1;1:2B\x1b[1;1:3B",
       {bytes("\x1b[B\x1b[B\x1b[B"), release('B')}},
      {"with Shift: press and release", true, "\x1b[1;2C\x1b[1;2:2C\x1b[1;2:3C", {bytes("\x1b[C\x1b[C"), release('C')}},
      {"an explicit press event", true, "\x1b[1;1:1D", {bytes("\x1b[D")}},
      // Text keys: press and repeat as plain bytes (flag 2 alone), release dropped.
      {"q pressed and released", true, "q\x1b[113;1:3u", {bytes("q")}},
      {"a repeat reported in full", true, "\x1b[113;1:2u", {bytes("q")}},
      {"capital A released with Shift", true, "A\x1b[97;2:3u", {bytes("A"), release('A')}},
      {"capital D released after Shift", true, "D\x1b[68;1:3u", {bytes("D"), release('D')}},
      {"capital C under Caps Lock", true, "C\x1b[99;65:3u", {bytes("C"), release('C')}},
      {"lower-case a released", true, "a\x1b[97;1:3u", {bytes("a")}},
      {"Enter released", true, "\r\x1b[13;1:3u", {bytes("\r")}},
      // Other keys: press and repeat in legacy form, release dropped.
      {"Home repeat and release", true, "\x1b[H\x1b[1;1:2H\x1b[1;1:3H", {bytes("\x1b[H\x1b[H")}},
      {"Delete repeat and release", true, "\x1b[3~\x1b[3;1:2~\x1b[3;1:3~", {bytes("\x1b[3~\x1b[3~")}},
      {"F1 repeat", true, "\x1b[1;1:2P", {bytes("\x1bOP")}},
      {"Ctrl-Home repeat", true, "\x1b[1;5:2H", {bytes("\x1b[1;5H")}},
      {"Ctrl-Right released", true, "\x1b[1;5:3C", {release('C')}},
      // Focus.
      {"focus lost releases each key held, once",
       true,
       "\x1b[A\x1b[C\x1b[1;1:3C\x1b[O\x1b[O",
       {bytes("\x1b[A\x1b[C"), release('C'), release('A')}},
      {"focus lost with a capital held", true, "B\x1b[O", {bytes("B"), release('B')}},
      {"focus lost with nothing held", true, "\x1b[I\x1b[O", {}},
      // What is no report.
      {"Alt with a key", true, "\x1bx", {bytes("\x1bx")}},
      {"SS3 cursor key", true, "\x1bOA", {bytes("\x1bOA")}},
      {"Escape pressed twice", true, "\x1b\x1b[A", {bytes("\x1b\x1b[A")}},
      {"a sequence cut by a control byte", true, "\x1b[1;\x03", {bytes("\x1b[1;\x03")}},
      {"a mouse report", true, "\x1b[<0;10;5M", {bytes("\x1b[<0;10;5M")}},
      {"bytes above 0x7F", true, "\xe9\xff", {bytes("\xe9\xff")}},
  };
  for (const ReportCase& c : cases)
  {
    EXPECT_EQ(show(c.expected), show(readAll(c.key_reports, c.input))) << c.what;
  }
}

TEST(KeyReport, AHeldEscapeWaitsForWhatFollowsAndFlushGivesItOut)
{
  vozevudu::KeyReportReader reader;
  reader.setKeyReports(true);
  std::vector<KeyReport> out;
  reader.read(0x1b, out);
  reader.read('[', out);
  // Escape and '[' could still begin a report or be keys typed by hand, so neither goes out until
  // more bytes or a flush decide it.
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(reader.holding());
  reader.flush(out);
  EXPECT_EQ(show({bytes("\x1b[")}), show(out));
  EXPECT_FALSE(reader.holding());
}

TEST(KeyReport, ASequenceLongerThanAnyReportGoesOutAsItCame)
{
  // 103 bytes ending like a cursor key. readAll() never flushes, so the reader must let go of them
  // by itself, losing none and reading no press of 'A'.
  const std::string long_one = "\x1b[" + std::string(100, '1') + "A";
  EXPECT_EQ(show({bytes(long_one)}), show(readAll(true, long_one)));
}

TEST(KeyReport, ReleaseAllLetsGoOfEveryKeyHeldAndDropsAHalfSequence)
{
  vozevudu::KeyReportReader reader;
  reader.setKeyReports(true);
  std::vector<KeyReport> out;
  // D is held by a plain press, B by a repeat alone, and the last three bytes begin a report that
  // never ends.
  for (const char c : std::string("\x1b[D\x1b[1;1:2B\x1b[1"))
    reader.read(static_cast<uint8_t>(c), out);
  // Drops the key bytes read so far, leaving only what releaseAll() adds.
  out.clear();
  reader.releaseAll(out);
  // B comes before D although D went down first, so the order is not that of pressing. The half
  // sequence must not appear as bytes, unlike after flush().
  EXPECT_EQ(show({release('B'), release('D')}), show(out));
  EXPECT_FALSE(reader.holding());
  out.clear();
  // The first call forgot the held keys, so a second has nothing to release.
  reader.releaseAll(out);
  EXPECT_TRUE(out.empty());
}
}  // namespace
