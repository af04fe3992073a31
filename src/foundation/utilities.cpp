/*
 * Provides stateless free helpers: ASCII case changes, substring replacement, space splitting,
 * path strings, POSIX file queries, file reading and hashing, random strings, a keyed byte
 * scramble, distances and an angle between points. fileChecksum streams a file through an XXH32
 * state in 1024-byte blocks. randomString draws bytes through fillRandom, which retries on EINTR
 * and throws on any other getrandom failure. scrambleWithKey and unscrambleWithKey undo each other
 * for the same non-empty key.
 */
#include "foundation/utilities.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "foundation/console_color.h"

void toLower(std::string& s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
}

namespace {
char asciiUpper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
}  // namespace

void toUpper(std::string& s) {
  for (char& c : s) c = asciiUpper(c);
}

// Lengths must match first. Both sides are then folded to upper case, ASCII letters only.
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (asciiUpper(a[i]) != asciiUpper(b[i])) return false;
  return true;
}

void toUpperCString(char* s) {
  if (!s) return;
  for (; *s; ++s) *s = asciiUpper(*s);
}

void replaceAll(std::string& s, const std::string& search, const std::string& replacement) {
  // An empty search would match at every position without advancing, so it returns at once.
  if (search.empty()) return;
  size_t pos = 0;
  while ((pos = s.find(search, pos)) != std::string::npos) {
    s.replace(pos, search.size(), replacement);
    // Searching resumes after the inserted text, so a replacement that contains the search, such
    // as a to aa, cannot loop. Example: aXa with a to b gives bXb.
    pos += replacement.size();
  }
}

void replaceBackslashes(std::string& s, char replacement) {
  for (char& c : s)
    if (c == '\\') c = replacement;
}

// Only the format's length matters: n characters ask for n pieces. The first n - 1 pieces end at
// single spaces and the last takes the rest. Example: format abc and input "x y z w" give x, y and
// "z w". Too few spaces return false, with the pieces found so far already in out.
bool splitBySpaces(const std::string& format, const std::string& input, std::vector<std::string>& out) {
  if (input.empty() || format.empty()) return false;
  // A one-character format takes the whole input as one piece, spaces included.
  if (format.size() == 1) {
    out.push_back(input);
    return true;
  }
  size_t start = 0;
  size_t pieces = 0;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] != ' ') continue;
    out.push_back(input.substr(start, i - start));
    start = i + 1;
    if (++pieces == format.size() - 1) {
      out.push_back(input.substr(start));
      return true;
    }
  }
  return false;
}

std::string getDirectoryPart(const std::string& path) {
  size_t pos = path.find_last_of("/\\");
  // The trailing separator is kept; a path with neither separator gives an empty string.
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

std::string getFileName(const std::string& path) {
  size_t pos = path.find_last_of("/\\");
  // Either separator counts; a path with neither is returned whole.
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

void createDirectories(const std::string& path) {
  size_t last = path.rfind('/');
  if (path.empty() || last == std::string::npos) return;
  // Creates each prefix that ends at a slash, up to the last one, so the final component is
  // treated as a file name. mkdir results are not checked. Example: a/b/c.txt creates a, then a/b.
  for (size_t pos = path.find('/'); pos != std::string::npos && pos <= last; pos = path.find('/', pos + 1)) {
    std::string dir = path.substr(0, pos);
    if (!dir.empty()) ::mkdir(dir.c_str(), 0777);
  }
}

bool fileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

int32_t getFileSize(const std::string& path) {
  struct stat st;
  // -1 when stat fails.
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int32_t>(st.st_size);
}

bool readFile(const std::string& path, std::string& out) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  return true;
}

std::string fileChecksum(const std::string& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return {};
  // The state is freed by XXH32_freeState on every return path.
  std::unique_ptr<XXH32_state_t, XXH_errorcode (*)(XXH32_state_t*)> state(XXH32_createState(), XXH32_freeState);
  // Uses seed 0. Any failure returns an empty string, as does a file that cannot be opened.
  if (!state || XXH32_reset(state.get(), 0) == XXH_ERROR) return {};
  char buf[1024];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0)
    if (XXH32_update(state.get(), buf, n) == XXH_ERROR) return {};
  // A read error and end of file both end the loop, so ferror tells them apart.
  if (std::ferror(f.get())) return {};
  uint32_t h = XXH32_digest(state.get());
  char text[9];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x", static_cast<uint8_t>(h >> 3), static_cast<uint8_t>(h >> 2),
                static_cast<uint8_t>(h >> 1), static_cast<uint8_t>(h));
  return text;
}

const char kRandomAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz;:',<.>?[{]}=+-_)(*&^$#@!";
static_assert(sizeof(kRandomAlphabet) - 1 == 87, "the random-string alphabet has 87 characters");

namespace {
void fillRandom(unsigned char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    // getrandom may return fewer bytes than asked, so the loop continues from where it stopped.
    ssize_t got = ::getrandom(buf + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // No safe fallback exists for secrets; refuse rather than weaken them.
      throw std::runtime_error("getrandom failed");
    }
    done += static_cast<size_t>(got);
  }
}
}  // namespace

std::string randomString(size_t n) {
  std::string out;
  out.reserve(n);
  // Rejection sampling keeps every character equally likely: 87 * 2 = 174,
  // bytes of 174 and above are drawn again.
  unsigned char buf[64];
  while (out.size() < n) {
    fillRandom(buf, sizeof buf);
    for (unsigned char b : buf) {
      if (b >= 174) continue;
      // b % 87 maps the 174 kept values onto each character exactly twice.
      out.push_back(kRandomAlphabet[b % 87]);
      // Bytes left in buf are discarded once n characters exist; n = 0 skips the loop entirely.
      if (out.size() == n) break;
    }
  }
  return out;
}

void scrambleWithKey(std::string& text, const std::string& key) {
  if (key.empty()) return;
  for (size_t i = 0; i < text.size(); ++i) {
    // Each byte is XORed with the key, repeated from its start, then shifted by +2 at even
    // positions and -2 at odd ones, wrapping modulo 256.
    auto c = static_cast<uint8_t>(text[i] ^ key[i % key.size()]);
    c = static_cast<uint8_t>((i % 2 == 0) ? c + 2 : c - 2);
    text[i] = static_cast<char>(c);
  }
}

void unscrambleWithKey(std::string& text, const std::string& key) {
  if (key.empty()) return;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<uint8_t>(text[i]);
    // Undoes the steps in reverse order: first the shift, then the same XOR.
    c = static_cast<uint8_t>((i % 2 == 0) ? c - 2 : c + 2);
    text[i] = static_cast<char>(c ^ static_cast<uint8_t>(key[i % key.size()]));
  }
}

float distance2d(float x1, float y1, float x2, float y2) {
  float dy = y1 - y2, dx = x1 - x2;
  return std::sqrt(dy * dy + dx * dx);
}

float distance3d(float x1, float y1, float z1, float x2, float y2, float z2) {
  float dy = y1 - y2, dx = x1 - x2, dz = z1 - z2;
  return std::sqrt((dy * dy + dx * dx) + dz * dz);
}

float vectorAngle(float x1, float y1, float x2, float y2) {
  // Equal points return 0 before the division by dy.
  if (x1 == x2 && y1 == y2) return 0.0f;
  float dy = y2 - y1;
  float a = std::atan((x2 - x1) / dy) * 180.0f / 3.14f;
  // A negative dy adds 180, and a remaining negative result is raised by 360.
  if (dy < 0.0f) return a + 180.0f;
  return a < 0.0f ? a + 360.0f : a;
}

// Reports only whether stdout is a terminal.
bool isVirtualTerminalSupported() { return stdoutIsTerminal(); }

bool enableVirtualTerminal() {
  // A terminal interprets escape sequences without being switched on.
  return isVirtualTerminalSupported();
}
