/*
 * Turns Windows-numbered console colours into ANSI SGR escape text, which is empty when the ansi
 * flag is false. Each coloured piece is written as colour, optional inversion, body, then reset.
 */
#include "foundation/console_color.h"

#include <unistd.h>

#include <iostream>

const ConsoleColor defaultConsoleColor{7, 0};

void captureDefaultConsoleColor() {
  // Nothing to read on a terminal; the default above stands.
}

namespace {
int swapRedBlue(int32_t index) {
  int i = index & 7;
  // Windows puts blue in bit 0 and red in bit 2, ANSI the reverse, so those bits swap and green
  // stays: index 1 (blue) gives 4, so foreground 34.
  return ((i & 1) << 2) | (i & 2) | ((i & 4) >> 2);
}
}  // namespace

// Bit 3 selects the bright range: index 12 gives 90 + swapRedBlue(4) = 91.
int ansiForegroundCode(int32_t index) { return ((index & 8) ? 90 : 30) + swapRedBlue(index); }
int ansiBackgroundCode(int32_t index) { return ((index & 8) ? 100 : 40) + swapRedBlue(index); }

std::string ansiSetColor(int32_t foreground, int32_t background, bool ansi) {
  if (!ansi) return {};
  int fg = foreground & 15;
  int bg = background & 15;
  std::string s = "\033[0;";
  // A colour equal to the default uses the terminal's own default (39 or 49) instead of a fixed
  // code; the leading 0 clears earlier attributes such as inversion.
  s += fg == defaultConsoleColor.foreground ? "39" : std::to_string(ansiForegroundCode(fg));
  s += ';';
  s += bg == defaultConsoleColor.background ? "49" : std::to_string(ansiBackgroundCode(bg));
  s += 'm';
  return s;
}

std::string ansiRestoreDefault(bool ansi) { return ansi ? "\033[0m" : std::string(); }
std::string ansiInvert(bool ansi) { return ansi ? "\033[7m" : std::string(); }

bool stdoutIsTerminal() {
  static const bool tty = isatty(STDOUT_FILENO) == 1;
  return tty;
}

void setConsoleColor(int32_t foreground, int32_t background) {
  std::cout << ansiSetColor(foreground, background, stdoutIsTerminal());
}
void restoreDefaultConsoleColor() { std::cout << ansiRestoreDefault(stdoutIsTerminal()); }
void invertConsoleColors() { std::cout << ansiInvert(stdoutIsTerminal()); }
ConsoleColor getConsoleColor() { return defaultConsoleColor; }

namespace {
template <class Piece, class Writer>
std::ostream& writePiece(std::ostream& os, const Piece& p, Writer write) {
  // Only std::cout itself, and only on a terminal, gets escapes; any other stream gets the bare
  // text.
  bool ansi = &os == &std::cout && stdoutIsTerminal();
  os << ansiSetColor(p.foreground, p.background, ansi);
  if (p.invert) os << ansiInvert(ansi);
  write();
  os << ansiRestoreDefault(ansi);
  return os;
}
}  // namespace

std::ostream& operator<<(std::ostream& os, const ColoredText& p) {
  return writePiece(os, p, [&] { os << (p.text ? p.text : ""); });
}
std::ostream& operator<<(std::ostream& os, const ColoredNumber& p) {
  return writePiece(os, p, [&] { os << p.number; });
}
