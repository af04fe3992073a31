#include "foundation/logger.h"

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>

#include "foundation/console_color.h"

Logger::Logger(std::string fileName) : Logger(std::move(fileName), std::cout, stdoutIsTerminal()) {}

Logger::Logger(std::string fileName, std::ostream& console, bool ansi)
    : fileName_(std::move(fileName)), console_(console), ansi_(ansi) {}

Logger::~Logger() = default;

Logger& Logger::global() {
  static Logger* instance = [] {
    captureDefaultConsoleColor();
    return new Logger("server.log");
  }();
  return *instance;
}

bool Logger::fileAvailable() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fileState_ != -1;
}

bool Logger::openFile() {
  if (fileState_ != 0) return fileState_ == 1;
  // Opened on first use: a file that cannot be opened must not end the
  // process; report it once and go on console-only.
  try {
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_st>(fileName_, false);
    auto logger = std::make_shared<spdlog::logger>("file_log", std::move(sink));
    logger->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "[%Y-%m-%d %H:%M:%S] %v", spdlog::pattern_time_type::local, std::string("\r\n")));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    fileLogger_ = std::move(logger);
    fileState_ = 1;
  } catch (const std::exception& e) {
    fileState_ = -1;
    console_ << ansiSetColor(12, defaultConsoleColor.background, ansi_) << "[error] " << ansiRestoreDefault(ansi_)
             << "Cannot open log file " << fileName_ << " (" << e.what() << "); logging to the console only."
             << std::endl;
  }
  return fileState_ == 1;
}

void Logger::logToFileLocked(std::string_view text) {
  if (!openFile()) return;
  // Tools read the file a record a line: text spanning lines becomes a
  // record for each, and a closing line end (console spacing) adds none.
  size_t start = 0;
  do {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    try {
      fileLogger_->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
    } catch (...) {
      // A full disk must not take the server down; the console still has the line.
    }
  } while (start < text.size());
}

void Logger::logToFile(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  logToFileLocked(text);
}

void Logger::teeText(std::string_view text) {
  console_ << text;
  lineBuffer_ += text;
}

void Logger::teeSigned(int64_t v) { teeText(std::to_string(v)); }
void Logger::teeUnsigned(uint64_t v) { teeText(std::to_string(v)); }

void Logger::teeFloat(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  teeText(buf);
}

void Logger::teePointer(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016" PRIXPTR, reinterpret_cast<uintptr_t>(p));
  teeText(buf);
}

void Logger::writeColored(std::string_view text, int32_t fg, int32_t bg, bool invert) {
  console_ << ansiSetColor(fg, bg, ansi_);
  if (invert) console_ << ansiInvert(ansi_);
  console_ << text;
  lineBuffer_ += text;
  console_ << ansiRestoreDefault(ansi_);
  colourDirty_ = false;
}

void Logger::writeColoredText(const ColoredText& p) {
  writeColored(p.text ? std::string_view(p.text) : std::string_view(), p.foreground, p.background, p.invert);
}
void Logger::writeColoredString(const ColoredString& p) { writeColored(p.text, p.foreground, p.background, p.invert); }
void Logger::writeColoredNumber(const ColoredNumber& p) {
  writeColored(std::to_string(p.number), p.foreground, p.background, p.invert);
}

void Logger::applyColor(const ConsoleColor& c) {
  console_ << ansiSetColor(c.foreground, c.background, ansi_);
  colourDirty_ = ansi_;
}

void Logger::endLine() {
  // Reset before the line end so a colour never bleeds into the next line.
  if (colourDirty_) console_ << ansiRestoreDefault(ansi_);
  colourDirty_ = false;
  console_ << std::endl;
  logToFileLocked(lineBuffer_);
  lineBuffer_.clear();
}

void Logger::dropLine() noexcept {
  lineBuffer_.clear();
  colourDirty_ = false;
  try {
    console_ << ansiRestoreDefault(ansi_) << std::endl;
  } catch (...) {
    // the console keeps the piece written; the next line starts after it
  }
}

void Logger::printFixed(std::initializer_list<std::string_view> pieces) noexcept { writeFixedLine({}, 0, 0, pieces); }
void Logger::errorFixed(std::initializer_list<std::string_view> pieces) noexcept {
  writeFixedLine("[error] ", 12, defaultConsoleColor.background, pieces);
}
void Logger::warnFixed(std::initializer_list<std::string_view> pieces) noexcept {
  writeFixedLine("[warn] ", 14, defaultConsoleColor.background, pieces);
}
void Logger::printFixed(const ColoredText& line) noexcept {
  writeFixedLine(line.text ? std::string_view(line.text) : std::string_view(), line.foreground, line.background, {});
}

void Logger::writeFixedLine(std::string_view tag, int32_t foreground, int32_t background,
                            std::initializer_list<std::string_view> pieces) noexcept {
  char line[kFixedLineBytes];
  size_t used = 0;
  const auto append = [&](std::string_view piece) {
    const size_t n = std::min(piece.size(), sizeof line - used);
    if (n) std::memcpy(line + used, piece.data(), n);  // an empty piece may have no data at all
    used += n;
  };
  append(tag);
  const size_t tagBytes = used;
  for (std::string_view piece : pieces) append(piece);
  const std::string_view text(line, maskControlCharacters(line, used));
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    lineBuffer_.clear();
    try {
      if (colourDirty_) console_ << ansiRestoreDefault(ansi_);
      colourDirty_ = false;
      if (tagBytes != 0) {
        // the tag (or the whole line made beforehand) in its colours, as print() writes it
        console_ << ansiSetColor(foreground, background, ansi_) << text.substr(0, tagBytes) << ansiRestoreDefault(ansi_)
                 << text.substr(tagBytes) << std::endl;
      } else {
        console_ << text << std::endl;
      }
    } catch (...) {
      // the console refused: the log file may still take it
    }
    logToFileLocked(text);
  } catch (...) {
    // neither took it: the line is lost, the caller goes on
  }
}

size_t maskControlCharacters(char* text, size_t size) noexcept {
  size_t out = 0;
  for (size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      text[out++] = '?';
    } else if (c == 0xC2 && i + 1 < size && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      text[out++] = '?';
      ++i;
    } else {
      text[out++] = text[i];
    }
  }
  return out;
}
