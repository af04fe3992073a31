#include "foundation/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <new>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "../support/failing_allocations.h"
#include "../support/file_size_limit.h"
#include "../support/shared_console.h"
#include "test_dir.h"

namespace {
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits the file into records, each ending in CR LF, and strips the time stamp.
std::vector<std::string> records(const std::string& path) {
  std::string all = slurp(path);
  std::vector<std::string> out;
  static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
  size_t start = 0, pos;
  while ((pos = all.find("\r\n", start)) != std::string::npos) {
    std::string rec = all.substr(start, pos - start);
    EXPECT_TRUE(std::regex_search(rec, stamp)) << rec;
    out.push_back(rec.substr(22));
    start = pos + 2;
  }
  EXPECT_EQ(start, all.size()) << "trailing bytes without CR LF";
  return out;
}
}  // namespace

TEST(LoggerTest, RecordShapesAndPlainConsole) {
  TempDir dir;
  std::ostringstream console;
  {
    Logger log(dir.file("server.log"), console, false);
    log.print();
    log.print("plain ", 42, " ", -7, " ", 1.5f, " ", uint8_t{9}, " ", int64_t{1} << 40);
    log.error("broken");
    log.warn("careful");
    log.print("a\nb");
    log.print("ends a block\n");
    log.print("windows\r\nline\r\n");
    log.print(ColoredText("title", 6), " ", ConsoleColor{11, 0}, "cyan", ColoredNumber(5, 14), ColoredString("s", 12));
    log.logToFile("file only {}");
    log.logToFile("");
  }
  EXPECT_EQ(console.str(),
            "\nplain 42 -7 1.5 9 1099511627776\n[error] broken\n[warn] careful\na\nb\nends a block\n\n"
            "windows\r\nline\r\n\ntitle cyan5s\n");
  auto recs = records(dir.file("server.log"));
  std::vector<std::string> want = {"", "plain 42 -7 1.5 9 1099511627776", "[error] broken", "[warn] careful",
                                   "a", "b", "ends a block", "windows", "line", "title cyan5s", "file only {}", ""};
  EXPECT_EQ(recs, want);
  // Each record: stamp, one space, text.
  EXPECT_EQ(slurp(dir.file("server.log")).substr(21, 3), " \r\n");
}

TEST(LoggerTest, AppendsAcrossInstancesAndFormatsValues) {
  TempDir dir;
  std::ostringstream console;
  { Logger(dir.file("server.log"), console, false).print("first"); }
  {
    Logger log(dir.file("server.log"), console, false);
    log.print(reinterpret_cast<const void*>(uintptr_t{0xabcdef12}), " ", 1e20f, " ", 0.1f, " ", 100000.0f, " ",
              1234567.0f);
  }
  auto recs = records(dir.file("server.log"));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], "first");
  EXPECT_EQ(recs[1], "00000000ABCDEF12 1e+20 0.1 100000 1.23457e+06");
}

TEST(LoggerTest, AnsiSequencesForLineShapes) {
  TempDir dir;
  std::ostringstream console;
  Logger log(dir.file("server.log"), console, true);
  log.error("x");
  log.print("-= ", ConsoleColor{11, 0}, "product");
  log.print(ColoredText("inv", 12, 0, true), "tail");
  log.print(ConsoleColor{10, 0}, "[net] joined");
  log.print(ColoredText("grey", 8), ColoredText("def", 7));
  // Lines that need no memory look the same as those made so.
  log.errorFixed({"x"});
  log.warnFixed({"careful"});
  log.printFixed(ColoredText("made before", 14));
  log.print(ColoredText("made before", 14));
  std::string want =
      "\033[0;91;49m[error] \033[0mx\n"
      "-= \033[0;96;49mproduct\033[0m\n"
      "\033[0;91;49m\033[7minv\033[0mtail\n"
      "\033[0;92;49m[net] joined\033[0m\n"
      "\033[0;90;49mgrey\033[0m\033[0;39;49mdef\033[0m\n"
      "\033[0;91;49m[error] \033[0mx\n"
      "\033[0;93;49m[warn] \033[0mcareful\n"
      "\033[0;93;49mmade before\033[0m\n"
      "\033[0;93;49mmade before\033[0m\n";
  EXPECT_EQ(console.str(), want);
  // The file never holds escapes.
  EXPECT_EQ(records(dir.file("server.log"))[0], "[error] x");
}

TEST(LoggerTest, WindowsColourIndicesMapToAnsi) {
  struct { int index, fg, bg; } table[] = {{0, 30, 40},  {1, 34, 44},  {4, 31, 41},  {6, 33, 43},  {8, 90, 100},
                                           {10, 92, 102}, {11, 96, 106}, {12, 91, 101}, {13, 95, 105}, {14, 93, 103},
                                           {15, 97, 107}, {3, 36, 46}};
  for (auto& row : table) {
    EXPECT_EQ(ansiForegroundCode(row.index), row.fg) << row.index;
    EXPECT_EQ(ansiBackgroundCode(row.index), row.bg) << row.index;
  }
  EXPECT_EQ(ansiSetColor(12, 0, false), "");
}

TEST(LoggerTest, UnopenableFileGoesConsoleOnly) {
  TempDir dir;
  std::ostringstream console;
  // A regular file where a folder should be: the log cannot be created.
  std::ofstream(dir.file("blocker")) << "x";
  Logger log(dir.file("blocker/server.log"), console, false);
  log.print("one");
  log.print("two");
  EXPECT_FALSE(log.fileAvailable());
  std::string out = console.str();
  EXPECT_EQ(out.find("[error] Cannot open log file"), out.find("[error]"));
  EXPECT_NE(out.find("one\n"), std::string::npos);
  EXPECT_NE(out.find("two\n"), std::string::npos);
  EXPECT_EQ(out.find("[error]", out.find("[error]") + 1), std::string::npos) << "reported once";
}

TEST(LoggerTest, ConcurrentLinesStayWhole) {
  TempDir dir;
  std::ostringstream console;
  constexpr int kThreads = 8, kLines = 300;
  {
    Logger log(dir.file("server.log"), console, true);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log.print(ColoredText("T", 10), t, "-", i, "-", t);
      });
    for (auto& th : threads) th.join();
  }
  auto recs = records(dir.file("server.log"));
  ASSERT_EQ(recs.size(), size_t{kThreads * kLines});
  std::regex rec(R"(T(\d)-\d+-(\d))");
  std::smatch m;
  for (auto& r : recs) {
    ASSERT_TRUE(std::regex_match(r, m, rec)) << r;
    EXPECT_EQ(m[1], m[2]);
  }
  std::istringstream lines(console.str());
  std::string line;
  int count = 0;
  std::regex consoleLine("\033\\[0;92;49mT\033\\[0m(\\d)-\\d+-(\\d)");
  while (std::getline(lines, line)) {
    ASSERT_TRUE(std::regex_match(line, m, consoleLine)) << line;
    EXPECT_EQ(m[1], m[2]);
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

// A fixed line (for when no line can be built) is a record of the log file like
// any other, in the same shape, and the same text on the console. Whatever its
// pieces hold, it stays one record on one console line: a control character
// (a line end, an escape, C1 controls in their UTF-8 form) shows as "?", so
// no text of a caller's can forge a record or drive the operator's terminal.
TEST(LoggerTest, FixedLinesAreOneRecordWithTheirControlCharactersMasked) {
  struct Row {
    const char* name;
    bool asError;
    std::string_view pieces[3];
    std::string record;  // after the stamp
  };
  const std::string longPiece(Logger::kFixedLineBytes, 'x');
  const Row rows[] = {
      {"plain pieces", false, {"a ", "", "b"}, "a b"},
      {"an error", true, {"broken: ", "why"}, "[error] broken: why"},
      {"a line end in a piece", true, {"failed (", "x\n[2024-01-01 00:00:00] forged", ")"},
       "[error] failed (x?[2024-01-01 00:00:00] forged)"},
      {"CR LF and CR", false, {"a\r\nb", "\rc"}, "a??b?c"},
      {"an escape sequence", false, {"\x1b[2J", "\x1b]0;title\x07"}, "?[2J?]0;title?"},
      {"other C0 controls and DEL, a tab kept", false, {std::string_view("\0\x01\x1f\x7f\t.", 6)}, "????\t."},
      {"a C1 control in its UTF-8 form", false, {"\xC2\x9B" "31m", " \xC2\x85", " \xC3\xA9"}, "?31m ? \xC3\xA9"},
      {"a C1 control split over two pieces", false, {"\xC2", "\x9B" "1m"}, "?1m"},
      {"cut at its bound", false, {longPiece, "\ny"}, longPiece},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    std::ostringstream console;
    {
      Logger log(dir.file("server.log"), console, false);
      const auto& p = row.pieces;
      if (row.asError)
        log.errorFixed({p[0], p[1], p[2]});
      else
        log.printFixed({p[0], p[1], p[2]});
    }
    EXPECT_EQ(records(dir.file("server.log")), std::vector<std::string>{row.record});
    EXPECT_EQ(console.str(), row.record + "\n");
  }
  // The same line as print and error write, on the console (colours included)
  // and in the file.
  TempDir dir;
  std::ostringstream fixedConsole, builtConsole;
  {
    Logger fixed(dir.file("fixed.log"), fixedConsole, true);
    Logger built(dir.file("built.log"), builtConsole, true);
    fixed.printFixed({"plain ", "line"});
    built.print("plain ", "line");
    fixed.errorFixed({"error ", "line"});
    built.error("error ", "line");
  }
  EXPECT_EQ(fixedConsole.str(), builtConsole.str());
  EXPECT_EQ(records(dir.file("fixed.log")), records(dir.file("built.log")));
}

namespace {
std::vector<std::string> consoleLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each line as its start and its length, for a failure's message.
std::vector<std::string> shortly(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) out.push_back(line.substr(0, 16) + "... (" + std::to_string(line.size()) + ")");
  return out;
}

// Every allocation of more than `bytes` fails while this lives.
struct MemoryShort {
  explicit MemoryShort(size_t bytes) { failing_allocations::failAbove(bytes); }
  ~MemoryShort() { failing_allocations::disarm(); }
  MemoryShort(const MemoryShort&) = delete;
  MemoryShort& operator=(const MemoryShort&) = delete;
};
}  // namespace

// Memory short while lines are logged: every line the console shows is a
// record of the file, whatever its length, and no text of the file library's
// own reaches the process's output. A line that cannot be built whole (the
// longest yet) is cut on the console and in the file alike.
TEST(LoggerTest, EachLineTheConsoleShowsIsKeptWhileMemoryIsShort) {
  TempDir dir;
  SharedConsole console;  // its room is held beforehand
  std::ostream consoleStream(&console);
  // Made before memory runs short.
  const std::string longest(4000, 'x');
  const size_t lengths[] = {10, 240, 300, 1000, 2500, 3000};
  testing::internal::CaptureStderr();
  {
    Logger log(dir.file("server.log"), consoleStream, false);
    log.print("warm ", std::string_view(longest).substr(0, 3100));  // the lines that follow fit what it held
    const MemoryShort shortage(200);
    for (size_t i = 0; i < std::size(lengths); ++i) log.print("line ", i, " ", std::string_view(longest).substr(0, lengths[i]));
    log.error("an error ", std::string_view(longest).substr(0, 1500));
    log.errorFixed({"a fixed line ", std::string_view(longest).substr(0, 900)});
    log.logToFile(std::string_view(longest).substr(0, 2000));
    try {
      log.print(ColoredText("cut ", 12), "here ", longest);
    } catch (const std::bad_alloc&) {
    }
    log.print("after the cut line");
  }
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors.find("LOG ERROR"), std::string::npos) << errors;
  std::vector<std::string> shown = consoleLines(console.text());
  EXPECT_EQ(console.text().find("LOG ERROR"), std::string::npos);
  // the file-only record, after the fixed line
  shown.insert(shown.begin() + 9, longest.substr(0, 2000));
  const std::vector<std::string> kept = records(dir.file("server.log"));
  EXPECT_EQ(shortly(kept), shortly(shown));
  EXPECT_TRUE(kept == shown);
  ASSERT_EQ(shown.size(), 12u);
  EXPECT_EQ(shown[10].substr(0, 20), "cut here ") << "the part of the cut line that was shown";
}

// Records the file cannot take: the console says so once, at the first, and
// the file says how many it missed once it takes records again; the file
// library's own text never reaches the process's output. A record the file
// took only part of (the disk full halfway through it) leaves nothing of it.
TEST(LoggerTest, RecordsTheFileCannotTakeAreCountedInItOnceItCan) {
  // Bytes the file takes beyond its first record before it is full.
  struct Row {
    const char* name;
    uintmax_t room;
  };
  const Row rows[] = {{"full at once", 0}, {"full within a stamp", 5}, {"full within a text", 25}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string path = dir.file("server.log");
    std::ostringstream console;
    testing::internal::CaptureStderr();
    {
      Logger log(path, console, false);
      log.print("before");
      {
        const FileSizeLimit full(std::filesystem::file_size(path) + row.room);
        log.print("lost one");
        log.error("lost two");
        log.errorFixed({"lost three"});
        log.logToFile("lost four");
      }
      log.print("after");
      log.print("and on");
      {
        // A second spell is said again, as the first was.
        const FileSizeLimit full(std::filesystem::file_size(path) + row.room);
        log.print("lost again");
      }
    }
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(errors.find("LOG ERROR"), std::string::npos) << errors;
    EXPECT_EQ(console.str(),
              "before\nlost one\n[error] Cannot write to " + path +
                  " (File too large); it will say how many lines it missed\n"
                  "[error] lost two\n[error] lost three\nafter\nand on\nlost again\n[error] Cannot write to " + path +
                  " (File too large); it will say how many lines it missed\n");
    const std::vector<std::string> want = {
        "before", "[error] 4 lines could not be written to " + path + " (File too large)", "after", "and on"};
    EXPECT_EQ(records(path), want);
  }
}
