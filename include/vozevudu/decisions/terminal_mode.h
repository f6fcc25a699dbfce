// The terminal settings the keyboard node reads keys under.
#ifndef VOZEVUDU_DECISIONS_TERMINAL_MODE_H
#define VOZEVUDU_DECISIONS_TERMINAL_MODE_H

#include <termios.h>

namespace vozevudu
{
// A copy of cooked with line editing and echo off (ICANON, ECHO cleared; ISIG kept, so Ctrl-C
// still interrupts), the end-of-line character set to 1 and end-of-file to 2. VMIN and VTIME stay
// as found.
inline termios rawFromCooked(const termios& cooked)
{
  termios raw = cooked;
  raw.c_lflag &= ~(ICANON | ECHO);
  raw.c_cc[VEOL] = 1;
  raw.c_cc[VEOF] = 2;
  return raw;
}

}  // namespace vozevudu

#endif  // VOZEVUDU_DECISIONS_TERMINAL_MODE_H
