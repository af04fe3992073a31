/*
 * Sets the terminal window title with an OSC 0 escape, only when stdout is a terminal.
 */
#include "platform/console.h"

#include <iostream>

#include "foundation/console_color.h"

namespace platform {
void setConsoleTitle(const std::string& title) {
  if (!stdoutIsTerminal()) return;
  std::cout << "\033]0;" << title << '\007' << std::flush;
}
}  // namespace platform
