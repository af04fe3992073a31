#pragma once
// Console colours with the Windows numbering kept: within an index bit 0 is
// blue, bit 1 green, bit 2 red, bit 3 intensity (0 black ... 7 light grey,
// 8 dark grey ... 12 red, 14 yellow, 15 white). On Linux they become ANSI SGR
// escape sequences, written only when standard output is a terminal.
#include <cstdint>
#include <iosfwd>
#include <string>

struct ConsoleColor {
  int32_t foreground = 7;
  int32_t background = 0;
};

// Captured once before main. A terminal's own colours cannot be read, so the
// default is the documented fallback, light grey on black; escape sequences
// use the terminal's default colours (SGR 39/49) wherever these are asked for.
extern const ConsoleColor defaultConsoleColor;
void captureDefaultConsoleColor();

// Escape text for one attribute (background * 16 + foreground); empty when
// `ansi` is false.
std::string ansiSetColor(int32_t foreground, int32_t background, bool ansi);
std::string ansiRestoreDefault(bool ansi);
std::string ansiInvert(bool ansi);

// Windows index (0..15) to the ANSI foreground code (30..37, 90..97).
int ansiForegroundCode(int32_t index);
int ansiBackgroundCode(int32_t index);

// Whether standard output is a terminal (decided once, thread-safe).
bool stdoutIsTerminal();

// The routines on standard output.
void setConsoleColor(int32_t foreground, int32_t background);
void restoreDefaultConsoleColor();
void invertConsoleColors();
ConsoleColor getConsoleColor();

// A text, an owned string or a number shown in its own colours.
struct ColoredText {
  const char* text;
  int32_t foreground;
  int32_t background;
  bool invert;
  ColoredText(const char* t, int32_t fg, int32_t bg = defaultConsoleColor.background, bool inv = false)
      : text(t), foreground(fg), background(bg), invert(inv) {}
};

struct ColoredString {
  std::string text;
  int32_t foreground;
  int32_t background;
  bool invert;
  ColoredString(std::string t, int32_t fg, int32_t bg = defaultConsoleColor.background, bool inv = false)
      : text(std::move(t)), foreground(fg), background(bg), invert(inv) {}
};

struct ColoredNumber {
  int64_t number;
  int32_t foreground;
  int32_t background;
  bool invert;
  ColoredNumber(int64_t n, int32_t fg, int32_t bg = defaultConsoleColor.background, bool inv = false)
      : number(n), foreground(fg), background(bg), invert(inv) {}
};

// Writes the piece to one stream: colour, optional inversion, text, defaults.
// Escapes only go to standard output on a terminal.
std::ostream& operator<<(std::ostream& os, const ColoredText& piece);
std::ostream& operator<<(std::ostream& os, const ColoredNumber& piece);
