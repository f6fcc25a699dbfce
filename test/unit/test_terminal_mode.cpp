// The keyboard node's terminal settings, built from the ones it finds.
#include <gtest/gtest.h>

#include "vozevudu/decisions/terminal_mode.h"

#include <cstddef>
#include <cstring>

namespace
{

// The local flags of a terminal as the keyboard node finds it, and as it reads keys under them.
struct LocalFlagsCase
{
  const char* what;
  tcflag_t found;
  tcflag_t raw;
};

TEST(TerminalMode, RawClearsLineEditingAndEchoOnly)
{
  const LocalFlagsCase cases[] = {
      {"a terminal's defaults", ICANON | ECHO | ECHOE | ECHOK | ISIG | IEXTEN | ECHOCTL | ECHOKE,
       ECHOE | ECHOK | ISIG | IEXTEN | ECHOCTL | ECHOKE},
      {"signals off stay off", ICANON | ECHO | NOFLSH, NOFLSH},
      {"already without line editing and echo", ISIG | IEXTEN, ISIG | IEXTEN},
      {"none set", 0, 0},
  };
  for (const LocalFlagsCase& c : cases)
  {
    termios found;
    std::memset(&found, 0x5A, sizeof found);
    found.c_lflag = c.found;
    const termios raw = vozevudu::rawFromCooked(found);
    EXPECT_EQ(c.raw, raw.c_lflag) << c.what;
    EXPECT_EQ(1, raw.c_cc[VEOL]) << c.what;
    EXPECT_EQ(2, raw.c_cc[VEOF]) << c.what;

    // Every other byte as found: the other flags, control characters (VMIN and VTIME among them)
    // and line speeds.
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&raw);
    const size_t lflag = offsetof(termios, c_lflag);
    const size_t eol = offsetof(termios, c_cc) + VEOL;
    const size_t eof = offsetof(termios, c_cc) + VEOF;
    for (size_t i = 0; i < sizeof raw; ++i)
      if ((i < lflag || i >= lflag + sizeof(tcflag_t)) && i != eol && i != eof)
        EXPECT_EQ(0x5A, bytes[i]) << c.what << ", byte " << i;
  }
}

}  // namespace
