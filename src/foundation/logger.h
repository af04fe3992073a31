#pragma once
// The one process-wide reporting channel: each call writes one console line
// (with optional colours) and the same text, uncoloured, as one record of the
// log file: "[YYYY-MM-DD HH:MM:SS] text" ending in CR LF, flushed at once.
// A record needs no memory to be written; records the file refuses (a full
// disk) are said once on the console and counted in the file once it can.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/console_color.h"
#include "foundation/report_pace.h"

namespace spdlog {
class logger;
}

class Logger {
public:
  // Console = standard output, colours only on a terminal.
  explicit Logger(std::string fileName);
  // For tests: any stream, colours forced on or off.
  Logger(std::string fileName, std::ostream& console, bool ansi);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // The process-wide instance on "server.log" in the working directory. Made on
  // first use and never destroyed, so late writers at exit stay safe.
  static Logger& global();

  template <class... Args>
  void print(const Args&... args) {
    std::lock_guard<std::mutex> lock(mutex_);
    const WholeConsoleLine whole(consoleFile_);
    try {
      (tee(args), ...);
      endLine();
    } catch (...) {
      cutLine();  // a line cut short (no memory) must not lead the next one
      throw;
    }
  }
  template <class... Args>
  void error(const Args&... args) {
    print(ColoredText("[error] ", 12), args...);
  }
  template <class... Args>
  void warn(const Args&... args) {
    print(ColoredText("[warn] ", 14), args...);
  }

  // How often the file says how many records it could not take.
  static constexpr int64_t kMissedReportPeriodMs = 10000;

  // One line joined from fixed pieces, for when a line cannot be built (memory
  // short): nothing is allocated for it and nothing thrown. Control
  // characters become "?" (maskControlCharacters), a line longer than
  // kFixedLineBytes is cut there, and a line that cannot be written is lost.
  static constexpr size_t kFixedLineBytes = 1024;
  void printFixed(std::initializer_list<std::string_view> pieces) noexcept;
  // The same as an error line ("[error] " first) and as a warning ("[warn] ").
  void errorFixed(std::initializer_list<std::string_view> pieces) noexcept;
  void warnFixed(std::initializer_list<std::string_view> pieces) noexcept;
  // The same for a line made beforehand, in its colours (inversion aside).
  void printFixed(const ColoredText& line) noexcept;

  // One record of the log file only, nothing on the console.
  void logToFile(std::string_view text);

  // Whether the file could be opened (false after a failed open; the logger
  // then goes on console-only).
  bool fileAvailable() const;

private:
  template <class T>
  void tee(const T& v);

  void teeText(std::string_view text);
  void teeSigned(int64_t v);
  void teeUnsigned(uint64_t v);
  void teeFloat(double v);
  void teePointer(const void* p);
  void writeColoredText(const ColoredText& piece);
  void writeColoredString(const ColoredString& piece);
  void writeColoredNumber(const ColoredNumber& piece);
  void applyColor(const ConsoleColor& color);
  void writeColored(std::string_view text, int32_t fg, int32_t bg, bool invert);
  void endLine();
  void cutLine() noexcept;
  // `tag` first, in its colours on the console (nothing when empty), then `pieces`.
  void writeFixedLine(std::string_view tag, int32_t foreground, int32_t background,
                      std::initializer_list<std::string_view> pieces) noexcept;
  // A fixed line on the console alone, its first `tagBytes` in their colours.
  void writeFixedConsoleLine(std::string_view text, size_t tagBytes, int32_t foreground, int32_t background);
  void logToFileLocked(std::string_view text) noexcept;
  bool openFile();
  // One record; a record the file refuses is counted, the first of them said.
  void keepRecord(std::string_view line) noexcept;
  bool writeRecord(std::string_view line) noexcept;
  void noteFileFailure(std::string_view why) noexcept;

  std::string lineBuffer_;
  std::shared_ptr<spdlog::logger> fileLogger_;
  std::string fileName_;
  std::ostream& console_;
  // The standard output behind the console, when it is: held for each line
  // so that a line written there by other code (a script's print) never
  // lands inside one of ours. Null for any other stream.
  std::FILE* consoleFile_ = nullptr;
  struct WholeConsoleLine {
    explicit WholeConsoleLine(std::FILE* file) noexcept : file(file) {
      if (file) ::flockfile(file);
    }
    ~WholeConsoleLine() {
      if (file) ::funlockfile(file);
    }
    WholeConsoleLine(const WholeConsoleLine&) = delete;
    WholeConsoleLine& operator=(const WholeConsoleLine&) = delete;
    std::FILE* file;
  };
  bool ansi_;
  bool colourDirty_ = false;
  int fileState_ = 0;  // 0 not tried yet, 1 open, -1 failed
  // The records the file refused since it last said how many, and the cause
  // of the first of them; whether the record under way was refused.
  uint64_t missedRecords_ = 0;
  char missedWhy_[128] = {};
  size_t missedWhyBytes_ = 0;
  bool recordRefused_ = false;
  ReportPace missedReportPace_{kMissedReportPeriodMs};
  mutable std::mutex mutex_;
};

template <class T>
void Logger::tee(const T& v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, ColoredText>) {
    writeColoredText(v);
  } else if constexpr (std::is_same_v<U, ColoredString>) {
    writeColoredString(v);
  } else if constexpr (std::is_same_v<U, ColoredNumber>) {
    writeColoredNumber(v);
  } else if constexpr (std::is_same_v<U, ConsoleColor>) {
    applyColor(v);
  } else if constexpr (std::is_same_v<U, char>) {
    teeText(std::string_view(&v, 1));
  } else if constexpr (std::is_same_v<U, bool>) {
    teeSigned(v ? 1 : 0);
  } else if constexpr (std::is_integral_v<U>) {
    // Byte-sized integers print as numbers, never as characters.
    if constexpr (std::is_signed_v<U>) teeSigned(static_cast<int64_t>(v));
    else teeUnsigned(static_cast<uint64_t>(v));
  } else if constexpr (std::is_enum_v<U>) {
    teeSigned(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<U>) {
    teeFloat(static_cast<double>(v));
  } else if constexpr (std::is_same_v<std::decay_t<U>, const char*> || std::is_same_v<std::decay_t<U>, char*>) {
    const char* s = v;
    teeText(s ? std::string_view(s) : std::string_view("(null)"));
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    teeText(std::string_view(v));
  } else if constexpr (std::is_pointer_v<U> || std::is_null_pointer_v<U>) {
    teePointer(static_cast<const void*>(v));
  } else {
    static_assert(!sizeof(U*), "Logger cannot print this type");
  }
}

// Shows the control characters of text as "?", in place, so that text from
// elsewhere can neither start a log record nor drive a terminal: the C0 controls
// but tab, DEL, and the C1 controls in their UTF-8 form (C2 80..9F, one "?" for
// the two bytes). Returns the new size.
size_t maskControlCharacters(char* text, size_t size) noexcept;

// The process-wide logger.
inline Logger& g_logger = Logger::global();
