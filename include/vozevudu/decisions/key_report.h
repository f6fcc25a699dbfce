// What the keyboard node makes of the bytes a terminal sends when it asks for key releases: the
// answers to its question taken out, and, once the terminal reports key events, each press and
// repeat in the form every teleop reads and each release of a driving key on its own.
// Pure: no ROS node, no clock reading, no I/O.
#ifndef VOZEVUDU_DECISIONS_KEY_REPORT_H
#define VOZEVUDU_DECISIONS_KEY_REPORT_H

#include <cstdint>
#include <string>
#include <vector>

namespace vozevudu
{
// One thing the terminal said.
struct KeyReport
{
  enum Kind
  {
    kKeyBytes,          // bytes to publish as keys, in order: what was typed, a press or repeat in legacy form
    kRelease,           // a driving key came up: key is its letter, 'A'..'D'
    kFlagsAnswer,       // ESC [ ? FLAGS u: the terminal has the progressive keyboard enhancement
    kAttributesAnswer,  // ESC [ ? ... c: its device attributes, the last answer to the question
  };
  Kind kind;
  std::string bytes;  // kKeyBytes only
  char key;           // kRelease only

  bool operator==(const KeyReport& other) const
  {
    return kind == other.kind && bytes == other.bytes && key == other.key;
  }
};

// Reads a terminal's bytes one at a time, split across reads anywhere.
//
// Always: ESC [ ? ... u and ESC [ ? ... c (answers to the question) are taken out of the stream;
// every other byte goes out as a key byte, in order, as it came. An escape sequence is held until it
// is complete (holding() is then true; flush() gives a lone ESC out, the Escape key).
//
// With key reports on (the terminal was told to report event types, and focus changes):
// - a press or repeat of a cursor key (ESC [ letter, ESC [ 1 ; MODS : EVENT letter, letter A..D,
//   any modifiers) goes out as the three bytes ESC [ letter; one of another key in its legacy form
//   (the event type taken out: ESC [ 1 ; 1 : 2 H as ESC [ H, ESC [ 113 ; 1 : 2 u as q);
// - a release (EVENT 3) of a cursor key, or of a / b / c / d with Shift or Caps Lock (the capitals
//   A..D, which drive too), is a kRelease of its letter; a release of any other key goes nowhere;
// - focus lost (ESC [ O) is a kRelease of each driving key held (pressed, by report or as the
//   byte of a capital, and not released since), and focus gained (ESC [ I) is nothing.
class KeyReportReader
{
public:
  void setKeyReports(bool on)
  {
    key_reports = on;
  }

  // Reads one byte; appends what it completes to out.
  void read(uint8_t byte, std::vector<KeyReport>& out);

  // Whether an unfinished escape sequence is held.
  bool holding() const
  {
    return !held.empty();
  }

  // Gives what is held out as key bytes: nothing more came to finish it (a lone Escape key).
  void flush(std::vector<KeyReport>& out);

  // A kRelease of each driving key held, and none held afterwards: the keys were given up (focus
  // lost, the node stopped meanwhile). What is held of a sequence is dropped.
  void releaseAll(std::vector<KeyReport>& out);

private:
  bool key_reports = false;
  std::string held;   // the sequence read so far: ESC, ESC [, ESC [ with parameters
  bool down[4] = {};  // driving keys held, 'A'..'D'

  void sequenceDone(std::vector<KeyReport>& out);
  void keyBytes(const std::string& bytes, std::vector<KeyReport>& out);
  void release(char key, std::vector<KeyReport>& out);
};

}  // namespace vozevudu

#endif  // VOZEVUDU_DECISIONS_KEY_REPORT_H
