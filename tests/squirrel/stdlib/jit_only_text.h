// A pattern and a text that only JIT code matches: the interpreter's frames for
// it pass our heap bound, while JIT's stack stays within ours.
#pragma once

#include <string>

inline const char* const kJitOnlyPattern = "^(a|b|w|\\d| |[a-z@.])*";

inline std::string jitOnlyText()
{
    std::string text;
    while (text.size() < 400'000)
        text += "mail me@host.net by 2026 ";
    return text;
}
