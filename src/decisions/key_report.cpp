#include "vozevudu/decisions/key_report.h"

#include <cstdlib>

namespace vozevudu
{
namespace
{
const char kEsc = '\x1b';

// Longer than any key report or answer a terminal sends: a sequence still open after this many
// bytes is no report, and goes out as the bytes it is.
const std::size_t kLongestSequence = 64;

// The event types of a key report.
const long kRelease = 3;

// Modifier bits (the report's MODS is one more than their sum).
const long kShiftBit = 1;
const long kCapsLockBit = 64;

bool isCursorLetter(char c)
{
  return c >= 'A' && c <= 'D';
}

// A key report's numbers: KEY [: alternates] ; MODS [: EVENT] [; text]. False when the parameters
// are not of that form (no digits, ':' and ';' alone).
struct KeyEvent
{
  long key = 1;
  long mods = 1;
  long event = 1;
  bool has_event = false;
};

bool parseKeyEvent(const std::string& params, KeyEvent& event)
{
  for (const char c : params)
    if (!((c >= '0' && c <= '9') || c == ';' || c == ':'))
      return false;
  std::size_t field = 0;
  std::size_t sub = 0;
  std::string number;
  auto take = [&]()
  {
    if (!number.empty())
    {
      const long value = std::strtol(number.c_str(), nullptr, 10);
      if (field == 0 && sub == 0)
        event.key = value;
      else if (field == 1 && sub == 0)
        event.mods = value;
      else if (field == 1 && sub == 1)
      {
        event.event = value;
        event.has_event = true;
      }
    }
    number.clear();
  };
  for (const char c : params)
  {
    if (c == ';')
    {
      take();
      ++field;
      sub = 0;
    }
    else if (c == ':')
    {
      take();
      ++sub;
    }
    else if (number.size() < 9)
      number += c;
  }
  take();
  return true;
}

// A press or repeat of a key other than the cursor keys, as a terminal that reports no event types
// sends it: the same report without its event type.
std::string legacyForm(const KeyEvent& event, char final)
{
  if (final == 'u')
  {
    if (event.mods == 1 && event.key < 0x80)
      return std::string(1, static_cast<char>(event.key));
    if (event.mods == 1 + kShiftBit && event.key >= 'a' && event.key <= 'z')
      return std::string(1, static_cast<char>(event.key - 'a' + 'A'));
    return std::string("\x1b[") + std::to_string(event.key) + ";" + std::to_string(event.mods) + "u";
  }
  if (final == '~')
    return std::string("\x1b[") + std::to_string(event.key) +
           (event.mods != 1 ? ";" + std::to_string(event.mods) : "") + "~";
  if (event.mods != 1)
    return std::string("\x1b[1;") + std::to_string(event.mods) + final;
  // F1 to F4 without modifiers are SS3 sequences; Home, End and the others CSI.
  if (final >= 'P' && final <= 'S')
    return std::string("\x1bO") + final;
  return std::string("\x1b[") + final;
}

// The driving key (a capital) that a release of a text key lets go, or 0.
char releasedCapital(const KeyEvent& event)
{
  if (event.key >= 'A' && event.key <= 'D')
    return static_cast<char>(event.key);
  if (event.key >= 'a' && event.key <= 'd' && ((event.mods - 1) & (kShiftBit | kCapsLockBit)) != 0)
    return static_cast<char>(event.key - 'a' + 'A');
  return 0;
}
}  // namespace

void KeyReportReader::read(uint8_t byte, std::vector<KeyReport>& out)
{
  const char c = static_cast<char>(byte);
  if (held.empty())
  {
    if (c == kEsc)
    {
      held = c;
      return;
    }
    if (isCursorLetter(c))
      down[c - 'A'] = true;
    keyBytes(std::string(1, c), out);
    return;
  }
  if (held.size() == 1)
  {
    if (c == '[')
    {
      held += c;
      return;
    }
    // ESC and another byte (Alt with a key, ESC O for SS3 keys) are what they are.
    held.clear();
    keyBytes(std::string(1, kEsc), out);
    read(byte, out);
    return;
  }
  if (byte >= 0x20 && byte <= 0x3F)  // parameters and intermediates
  {
    held += c;
    if (held.size() >= kLongestSequence)
      flush(out);
    return;
  }
  if (byte >= 0x40 && byte <= 0x7E)  // the final byte
  {
    held += c;
    sequenceDone(out);
    return;
  }
  // Not a sequence after all: what was held goes out as it came, and this byte starts afresh.
  flush(out);
  read(byte, out);
}

void KeyReportReader::flush(std::vector<KeyReport>& out)
{
  if (held.empty())
    return;
  const std::string bytes = held;
  held.clear();
  keyBytes(bytes, out);
}

void KeyReportReader::releaseAll(std::vector<KeyReport>& out)
{
  held.clear();
  for (int i = 0; i < 4; ++i)
    if (down[i])
      release(static_cast<char>('A' + i), out);
}

void KeyReportReader::sequenceDone(std::vector<KeyReport>& out)
{
  const std::string sequence = held;
  held.clear();
  const std::string params = sequence.substr(2, sequence.size() - 3);
  const char final = sequence.back();

  if (!params.empty() && params[0] == '?' && (final == 'u' || final == 'c'))
  {
    out.push_back({final == 'u' ? KeyReport::kFlagsAnswer : KeyReport::kAttributesAnswer, "", 0});
    return;
  }
  if (!key_reports)
  {
    keyBytes(sequence, out);
    return;
  }
  if (params.empty() && final == 'I')
    return;  // focus gained: the keys held now are pressed anew
  if (params.empty() && final == 'O')
  {
    releaseAll(out);
    return;
  }
  KeyEvent event;
  if (!parseKeyEvent(params, event))
  {
    keyBytes(sequence, out);
    return;
  }
  const bool released = event.has_event && event.event == kRelease;
  if (isCursorLetter(final) && event.key == 1)
  {
    if (released)
      release(final, out);
    else
    {
      down[final - 'A'] = true;
      keyBytes(std::string("\x1b[") + final, out);
    }
    return;
  }
  if (released)
  {
    if (final == 'u' && releasedCapital(event) != 0)
      release(releasedCapital(event), out);
    return;  // the release of a key that does not drive
  }
  const bool key_event_final =
      final == 'u' || final == '~' || (final >= 'E' && final <= 'H') || (final >= 'P' && final <= 'S');
  if (!event.has_event || !key_event_final)
  {
    keyBytes(sequence, out);
    return;
  }
  const std::string legacy = legacyForm(event, final);
  if (legacy.size() == 1 && isCursorLetter(legacy[0]))
    down[legacy[0] - 'A'] = true;
  keyBytes(legacy, out);
}

void KeyReportReader::keyBytes(const std::string& bytes, std::vector<KeyReport>& out)
{
  if (!out.empty() && out.back().kind == KeyReport::kKeyBytes)
    out.back().bytes += bytes;
  else
    out.push_back({KeyReport::kKeyBytes, bytes, 0});
}

void KeyReportReader::release(char key, std::vector<KeyReport>& out)
{
  down[key - 'A'] = false;
  out.push_back({KeyReport::kRelease, "", key});
}

}  // namespace vozevudu
