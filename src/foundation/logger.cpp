#include "foundation/logger.h"

#include <spdlog/logger.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>

#include "foundation/console_color.h"
#include "foundation/exception_text.h"
#include "foundation/log_file_sink.h"

namespace {

// A line joined from pieces in place, cut at the fixed bound: it needs no memory.
class FixedLine {
 public:
  void append(std::string_view piece) noexcept {
    const size_t n = std::min(piece.size(), sizeof bytes_ - used_);
    if (n) std::memcpy(bytes_ + used_, piece.data(), n);  // an empty piece may have no data at all
    used_ += n;
  }
  void appendNumber(uint64_t number) noexcept {
    char digits[24];
    append(std::string_view(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof digits, number).ptr - digits)));
  }
  size_t size() const noexcept { return used_; }
  // The line with its control characters shown as "?".
  std::string_view masked() noexcept { return {bytes_, used_ = maskControlCharacters(bytes_, used_)}; }

 private:
  char bytes_[Logger::kFixedLineBytes];
  size_t used_ = 0;
};

int64_t steadyMs() noexcept {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Logger::Logger(std::string fileName) : Logger(std::move(fileName), std::cout, stdoutIsTerminal()) {
  consoleFile_ = stdout;
}

Logger::Logger(std::string fileName, std::ostream& console, bool ansi)
    : fileName_(std::move(fileName)), console_(console), ansi_(ansi) {
  // Held beforehand: a line up to this length needs no memory to be kept.
  lineBuffer_.reserve(kFixedLineBytes);
}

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
    auto logger = std::make_shared<spdlog::logger>("file_log", std::make_shared<LogFileSink>(fileName_));
    logger->set_level(spdlog::level::info);
    logger->flush_on(spdlog::level::info);
    // A record the file refuses is counted; spdlog's own report of it (a raw
    // line on standard error) would tell an owner nothing.
    logger->set_error_handler([this](const std::string& why) {
      // spdlog hands over only the exception's text
      noteFileFailure(why == "std::bad_alloc" ? std::string_view("not enough memory") : std::string_view(why));
    });
    fileLogger_ = std::move(logger);
    fileState_ = 1;
  } catch (const std::exception& e) {
    fileState_ = -1;
    console_ << ansiSetColor(12, defaultConsoleColor.background, ansi_) << "[error] " << ansiRestoreDefault(ansi_)
             << "Cannot open log file " << fileName_ << " (" << exceptionText(e) << "); logging to the console only."
             << std::endl;
  }
  return fileState_ == 1;
}

void Logger::logToFileLocked(std::string_view text) noexcept {
  try {
    if (!openFile()) return;
  } catch (...) {
    return;  // not opened, and not said: the next line tries again
  }
  // Tools read the file a record a line: text spanning lines becomes a
  // record for each, and a closing line end (console spacing) adds none.
  size_t start = 0;
  do {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    keepRecord(line);
  } while (start < text.size());
}

void Logger::keepRecord(std::string_view line) noexcept {
  if (missedRecords_ != 0 && missedReportPace_.due(steadyMs())) {
    FixedLine report;
    report.append("[error] ");
    report.appendNumber(missedRecords_);
    for (std::string_view piece : {std::string_view(" lines could not be written to "), std::string_view(fileName_),
                                   std::string_view(" ("), std::string_view(missedWhy_, missedWhyBytes_),
                                   std::string_view(")")})
      report.append(piece);
    if (writeRecord(report.masked())) {
      missedReportPace_.made(steadyMs());
      missedRecords_ = 0;
    }
  }
  if (writeRecord(line) || missedRecords_++ != 0) return;
  // The first record refused: the console says so, once until the file has
  // said how many it missed.
  FixedLine notice;
  for (std::string_view piece : {std::string_view("[error] Cannot write to "), std::string_view(fileName_),
                                 std::string_view(" ("), std::string_view(missedWhy_, missedWhyBytes_),
                                 std::string_view("); it will say how many lines it missed")})
    notice.append(piece);
  try {
    writeFixedConsoleLine(notice.masked(), std::string_view("[error] ").size(), 12, defaultConsoleColor.background);
  } catch (...) {
    // the console refused too: the count still comes
  }
}

bool Logger::writeRecord(std::string_view line) noexcept {
  recordRefused_ = false;
  try {
    fileLogger_->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
  } catch (...) {
    noteFileFailure(caughtExceptionText());  // the error handler's own text found no memory
  }
  return !recordRefused_;
}

void Logger::noteFileFailure(std::string_view why) noexcept {
  // the cause of the first record missed since the file last said so
  if (missedRecords_ == 0 && !recordRefused_) {
    missedWhyBytes_ = std::min(why.size(), sizeof missedWhy_);
    std::memcpy(missedWhy_, why.data(), missedWhyBytes_);
  }
  recordRefused_ = true;
}

void Logger::logToFile(std::string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  logToFileLocked(text);
}

// Each piece goes into the line buffer before the console: the console never
// shows a part that the file would not keep.
void Logger::teeText(std::string_view text) {
  lineBuffer_ += text;
  console_ << text;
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
  lineBuffer_ += text;
  console_ << ansiSetColor(fg, bg, ansi_);
  if (invert) console_ << ansiInvert(ansi_);
  console_ << text;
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

void Logger::cutLine() noexcept {
  // The part the console shows ends its line there, and the file keeps it.
  const bool shown = !lineBuffer_.empty();
  try {
    if (shown || colourDirty_) console_ << ansiRestoreDefault(ansi_);
    if (shown) console_ << std::endl;
  } catch (...) {
    // the console keeps the piece written; the next line starts after it
  }
  colourDirty_ = false;
  if (shown) logToFileLocked(lineBuffer_);
  lineBuffer_.clear();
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
  FixedLine line;
  line.append(tag);
  const size_t tagBytes = line.size();
  for (std::string_view piece : pieces) line.append(piece);
  const std::string_view text = line.masked();
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    const WholeConsoleLine whole(consoleFile_);
    lineBuffer_.clear();
    try {
      writeFixedConsoleLine(text, tagBytes, foreground, background);
    } catch (...) {
      // the console refused: the log file may still take it
    }
    logToFileLocked(text);
  } catch (...) {
    // neither took it: the line is lost, the caller goes on
  }
}

void Logger::writeFixedConsoleLine(std::string_view text, size_t tagBytes, int32_t foreground, int32_t background) {
  if (colourDirty_) console_ << ansiRestoreDefault(ansi_);
  colourDirty_ = false;
  if (tagBytes != 0) {
    // the tag (or the whole line made beforehand) in its colours, as print() writes it
    console_ << ansiSetColor(foreground, background, ansi_) << text.substr(0, tagBytes) << ansiRestoreDefault(ansi_)
             << text.substr(tagBytes) << std::endl;
  } else {
    console_ << text << std::endl;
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
