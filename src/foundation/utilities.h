#pragma once
// Free helpers shared by the subsystems. Strings are byte strings; case
// changes touch the ASCII letters only.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Strings
void toLower(std::string& s);
void toUpper(std::string& s);
void toUpperCString(char* s);
// Whether the two are equal once their ASCII letters are folded to one case.
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept;
// Replaces every occurrence, left to right, continuing after each inserted
// replacement. `search` must not be empty (an empty one changes nothing).
void replaceAll(std::string& s, const std::string& search, const std::string& replacement);
void replaceBackslashes(std::string& s, char replacement);
// Splits `input` into as many pieces as `format` has characters; the last
// piece keeps the rest of the input with its spaces.
bool splitBySpaces(const std::string& format, const std::string& input, std::vector<std::string>& out);

// Paths and files ("/" and backslash both separate in the path parts)
// A C file closed with its owner, however the scope ends.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;
std::string getDirectoryPart(const std::string& path);
std::string getFileName(const std::string& path);
// Creates every directory up to the last "/"; failures are ignored.
void createDirectories(const std::string& path);
bool fileExists(const std::string& path);
int32_t getFileSize(const std::string& path);
// Appends the raw bytes of the file; false (string unchanged) when it cannot be opened.
bool readFile(const std::string& path, std::string& out);
// The 8-digit checksum text clients compare with their own (XXH32, seed 0,
// bytes h>>3, h>>2, h>>1, h); empty when the file cannot be read.
std::string fileChecksum(const std::string& path);

// Random strings and scrambling
// `n` characters of the 87-character alphabet, from the kernel's
// cryptographic generator (the results protect archives and downloads).
std::string randomString(size_t n);
extern const char kRandomAlphabet[];  // 87 characters, no terminator counted
// XOR with the key byte at i % key length, then +2 at even and -2 at odd
// positions. `key` must not be empty (an empty one changes nothing).
void scrambleWithKey(std::string& text, const std::string& key);
void unscrambleWithKey(std::string& text, const std::string& key);

// Geometry for scripts (x/y plane; single precision)
float distance2d(float x1, float y1, float x2, float y2);
float distance3d(float x1, float y1, float z1, float x2, float y2, float z2);
// Direction from the first point to the second in degrees, 0 up to 360.
float vectorAngle(float x1, float y1, float x2, float y2);

// Console
// Whether standard output processes escape sequences (a terminal).
bool isVirtualTerminalSupported();
bool enableVirtualTerminal();
