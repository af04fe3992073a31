#pragma once
// Console title through the terminal's title sequence (only on a terminal).
#include <string>

namespace platform {
void setConsoleTitle(const std::string& title);
}
