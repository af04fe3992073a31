#pragma once
// The ban list's tests over a folder of their own: the fixture, and the
// helpers that make and read the files beside bans.json (its marks, its
// notes, what a save or a crash left there).
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/logger.h"
#include "server/ban_json.h"
#include "server/ban_list.h"
#include "server/server_events.h"
#include "../support/file_size_limit.h"
#include "ban_list_access.h"

// A ban as a failed check shows it: as the file has it.
inline void PrintTo(const Ban& ban, std::ostream* os) { *os << banFileText(std::vector<Ban>{ban}); }

namespace bantest {

namespace fs = std::filesystem;

// Records raised events; cancels the ones whose (1-based) number is listed.
class RecordingEvents : public ServerEvents {
 public:
  std::vector<Ban> banned, unbanned;
  std::vector<size_t> cancelBan, cancelUnban;
  bool onBan(const Ban& ban) override {
    banned.push_back(ban);
    return std::find(cancelBan.begin(), cancelBan.end(), banned.size()) != cancelBan.end();
  }
  bool onUnban(const Ban& ban) override {
    unbanned.push_back(ban);
    return std::find(cancelUnban.begin(), cancelUnban.end(), unbanned.size()) != cancelUnban.end();
  }
};

inline std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void writeAll(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

inline Ban makeBan(std::string name, std::string ip = "", std::string mac = "", std::string serial = "",
            std::string uid = "", std::string reason = "", uint32_t timestamp = 0) {
  Ban b;
  b.name = std::move(name);
  b.ip = std::move(ip);
  b.mac = std::move(mac);
  b.serial = std::move(serial);
  b.uid = std::move(uid);
  b.reason = std::move(reason);
  b.timestamp = timestamp;
  return b;
}

class BanListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("ban_list_test_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    file = dir / "bans.json";
    console.str("");
    saves = 0;
    logger = std::make_unique<Logger>((dir / "test.log").string(), console, false);
    list = std::make_unique<BanList>(file.string(), *logger);
    setServerEvents(&events);
  }
  void TearDown() override {
    setServerEvents(nullptr);
    list.reset();
    logger.reset();
    fs::remove_all(dir);
  }
  // A new list over a new folder whose ban file holds `text`, loaded.
  bool loadAfresh(const std::string& text) {
    TearDown();
    SetUp();
    writeAll(file, text);
    return list->load();
  }
  // The bans a new list reads from the file.
  std::vector<Ban> fileBans() {
    BanList again(file.string(), *logger);
    EXPECT_TRUE(again.load());
    return again.bans();
  }
  // Replaces the file save with a counter.
  void countSaves() {
    saveOf(*list) = [this] {
      ++saves;
      return true;
    };
  }

  fs::path dir, file;
  std::ostringstream console;
  std::unique_ptr<Logger> logger;
  std::unique_ptr<BanList> list;
  RecordingEvents events;
  int saves = 0;
};

// The files of `dir` whose names begin with `prefix`, by name.
inline std::vector<fs::path> filesNamed(const fs::path& dir, const std::string& prefix) {
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind(prefix, 0) == 0) kept.push_back(e.path());
  std::sort(kept.begin(), kept.end());
  return kept;
}

// The files a save kept beside the ban file, by name.
inline std::vector<fs::path> changedFiles(const fs::path& dir) { return filesNamed(dir, "bans.json.changed-"); }

// The files a stop left with the list it could not save, by name.
inline std::vector<fs::path> unsavedFiles(const fs::path& dir) { return filesNamed(dir, "bans.json.unsaved-"); }

// The mark a save of the server's bears as its own (kSaveMarkAttribute):
// "<number> <XXH3 64-bit hash of the text, 16 lowercase hex digits>".
inline constexpr const char* kMarkName = kSaveMarkAttribute;

// The XXH3 64-bit hash of `text` in 16 lowercase hex digits.
inline std::string hashText(const std::string& text) {
  char hash[17];
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(XXH3_64bits(text.data(), text.size())));
  return hash;
}

inline std::string markFor(uint64_t sequence, const std::string& text) {
  return std::to_string(sequence) + " " + hashText(text);
}

// What the start says when the folder of `file` keeps no attributes.
inline std::string unmarkableLine(const fs::path& file) {
  return "[warn] Bans file " + file.string() +
         " lies on a file system that keeps no extended attributes: saves cannot be marked as the server's own there "
         "and are known by " +
         file.string() + ".marks alone (keep it with the file)\n";
}

inline void setMark(const fs::path& p, const std::string& mark) {
  ASSERT_EQ(::setxattr(p.c_str(), kMarkName, mark.data(), mark.size(), 0), 0) << p << ": " << std::strerror(errno);
}

// The mark `p` bears; empty without one.
inline std::optional<std::string> markOf(const fs::path& p) {
  char mark[256];
  const ssize_t n = ::getxattr(p.c_str(), kMarkName, mark, sizeof mark);
  if (n < 0) return std::nullopt;
  return std::string(mark, static_cast<size_t>(n));
}

// Whether the file system of `dir` takes user attributes.
inline bool takesMarks(const fs::path& dir) {
  const fs::path probe = dir / "mark.probe";
  writeAll(probe, "");
  const bool takes = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return takes;
}

// The notes of saves beside bans.json (bans.json.marks), as the server
// writes them: one 64-byte line a save, in the slot of its number modulo 8,
// "<number> <hash of its text> <hash of the text it replaced, or ->".
struct Note {
  uint64_t sequence;
  std::string text;
  std::optional<std::string> base;
};


inline void writeNotes(const fs::path& dir, const std::vector<Note>& notes) {
  std::string slots(8 * 64, ' ');
  for (size_t slot = 0; slot < 8; ++slot) slots[slot * 64 + 63] = '\n';
  for (const Note& n : notes) {
    const std::string line =
        std::to_string(n.sequence) + " " + hashText(n.text) + " " + (n.base ? hashText(*n.base) : std::string("-"));
    slots.replace((n.sequence % 8) * 64, line.size(), line);
  }
  writeAll(dir / "bans.json.marks", slots);
}

// The number of the latest save of `text` that the notes beside the ban
// file in `dir` know; 0 for none.
inline uint64_t notedNumber(const fs::path& dir, const std::string& text) {
  const std::string notes = readAll(dir / "bans.json.marks"), hash = hashText(text);
  uint64_t number = 0;
  for (size_t at = 0; at + 64 <= notes.size(); at += 64) {
    std::istringstream line(notes.substr(at, 64));
    uint64_t n = 0;
    std::string h;
    if (line >> n >> h && h == hash) number = std::max(number, n);
  }
  return number;
}

}  // namespace bantest
