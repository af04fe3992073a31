#include "world/xml_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int findTooDeepLine(std::string_view t, int maxDepth) {
  const size_t n = t.size();
  size_t i = 0;
  int line = 1;
  int depth = 0;
  // Moves past the next `end` (or to the end of the text), counting lines.
  auto skipPast = [&](std::string_view end) {
    const size_t at = t.find(end, i);
    const size_t stop = at == std::string_view::npos ? n : at + end.size();
    line += static_cast<int>(std::count(t.begin() + static_cast<std::ptrdiff_t>(i),
                                        t.begin() + static_cast<std::ptrdiff_t>(stop), '\n'));
    i = stop;
  };
  while (i < n) {
    const char c = t[i];
    if (c != '<') {
      if (c == '\n') ++line;
      ++i;
      continue;
    }
    if (t.compare(i, 4, "<!--") == 0) {
      skipPast("-->");
      continue;
    }
    if (t.compare(i, 9, "<![CDATA[") == 0) {
      skipPast("]]>");
      continue;
    }
    if (i + 1 < n && (t[i + 1] == '!' || t[i + 1] == '?')) {
      skipPast(">");
      continue;
    }
    if (i + 1 < n && t[i + 1] == '/') {
      if (depth > 0) --depth;
      skipPast(">");
      continue;
    }
    // A start tag; its end is the first '>' outside a quoted attribute value.
    const int tagLine = line;
    bool selfClosing = false;
    bool afterEquals = false;
    for (++i; i < n; ++i) {
      const char d = t[i];
      if (d == '>') {
        selfClosing = t[i - 1] == '/';
        ++i;
        break;
      }
      if (d == '<') break;  // malformed: the next tag starts here
      if (d == '\n') ++line;
      if ((d == '"' || d == '\'') && afterEquals) {
        ++i;
        skipPast(std::string_view(&d, 1));
        --i;
        afterEquals = false;
      } else if (d == '=') {
        afterEquals = true;
      } else if (d != ' ' && d != '\t' && d != '\r' && d != '\n') {
        afterEquals = false;
      }
    }
    if (!selfClosing && ++depth > maxDepth) return tagLine;
  }
  return 0;
}

bool loadXmlFile(TiXmlDocument& doc, const std::string& path, std::string& error) {
  // Opened once and checked through its descriptor: the system's reason is
  // kept for a file that cannot be opened or read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  const auto failed = [&](const std::string& why) {
    if (fd >= 0) ::close(fd);
    error = why;
    return false;
  };
  const auto systemFailure = [&] { return failed(std::string("Failed to open file: ") + std::strerror(errno)); };
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) return systemFailure();
  if (!S_ISREG(st.st_mode)) return failed("Not a regular file");
  std::string text;
  char buffer[65536];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return systemFailure();
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  // Line ends as the parser's own file loader leaves them: CR LF and lone CR become LF.
  std::string normalized;
  normalized.reserve(text.size());
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\r') {
      normalized += '\n';
      if (k + 1 < text.size() && text[k + 1] == '\n') ++k;
    } else {
      normalized += text[k];
    }
  }
  if (const int line = findTooDeepLine(normalized)) {
    error = "Elements are nested deeper than " + std::to_string(kMaxXmlDepth) + " levels (File: " + path +
            " Line: " + std::to_string(line) + ")";
    return false;
  }
  doc.Clear();
  parseXmlText(doc, std::move(normalized));
  if (doc.Error()) {
    error = doc.ErrorDesc();
    return false;
  }
  return true;
}

void parseXmlText(TiXmlDocument& doc, std::string text) {
  // The longest UTF-8 sequence is four bytes: three more zeros are enough.
  text.append(4, '\0');
  doc.Parse(text.c_str(), nullptr, TIXML_DEFAULT_ENCODING);
}
