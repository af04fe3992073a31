#pragma once
// The ban file on disk, written so that no crash, full disk or owner's edit
// loses a list: every write goes to a new file swapped in, and a file the
// server did not write itself is kept beside it before it is replaced.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/small_file.h"

class Logger;

// The largest ban file read, far above any real list (a million and a half
// bans take about 300 MiB).
inline constexpr uint64_t kMaxBansFileBytes = uint64_t{1} << 30;

// What reading a file found: its bytes, no file, a file that could not be
// opened, or one refused (not a regular file, too large, a read error).
using FileText = platform::SmallFile;

// Reads a regular file of at most kMaxBansFileBytes whole. Nothing else is
// read: a named pipe would wait for a writer for ever, a device never ends.
inline FileText readFileText(const std::string& path) { return platform::readSmallFile(path, kMaxBansFileBytes); }

// One ban file. Its writes run on the list's writer thread, everything else
// on the main thread while the writer is idle.
class BanFile {
 public:
  BanFile(std::string path, Logger& log) : path_(std::move(path)), log_(log) {}
  BanFile(const BanFile&) = delete;
  BanFile& operator=(const BanFile&) = delete;

  const std::string& path() const { return path_; }
  Logger& log() const { return log_; }

  // Reads the file and remembers what it held, so that a later write knows
  // whether someone else changed it meanwhile.
  FileText read();

  // Makes the file hold `text`: "" when it does, else why not. A file that
  // changed since it was last read or written here is first kept as
  // "<path>.changed-YYYYMMDD-HHMMSS" (UTC) with a warning, and when that
  // cannot be done nothing is written; one that is put there while the new
  // file goes in is kept the same way.
  std::string write(const std::string& text);

  // Keeps `text` (the file as read) under the first free name of
  // "<path>.bak", "<path>.bak-2", ...: the name, or "" with `fault`. When
  // one of those names already holds a regular file of exactly these bytes,
  // no copy is made: that name, with `keptBefore` set.
  std::string keepBackup(std::string_view text, bool& keptBefore, std::string& fault) const;
  // Keeps `text` (a list the file could not take) under
  // "<path>.unsaved-YYYYMMDD-HHMMSS" (UTC): the name, or "" with `fault`.
  std::string keepUnsaved(std::string_view text, std::string& fault) const;
  // A list kept that way beside the file, and whether it was written after
  // the file (by their modification times).
  struct KeptList {
    enum Age { kNewer, kNotNewer, kNoFile };
    std::string name;
    Age age;
  };
  // The lists kept that way beside the file, by name.
  std::vector<KeptList> keptUnsaved() const;

  // After the file as read could not be kept: writing would destroy what
  // only it holds, so writes are refused from now on, `reason` (a constant
  // text) saying why.
  void blockWrites(const char* reason) { blocked_ = reason; }
  bool writesBlocked() const { return blocked_ != nullptr; }

  // Whether a write swaps the new file in with an atomic exchange of names,
  // so that an owner's file replaced at that moment comes out and is kept.
  // Cleared at the first write on a file system that cannot (a plain rename
  // then replaces the file); tests clear it to try that way.
  void exchangeNames(bool exchange) { exchange_ = exchange; }

 private:
  bool keepChangedFile(std::optional<size_t>& found, std::string& fault) const;
  int createTempFile(const std::string& temp, std::string& fault) const;
  void settleDisplacedFile(const std::string& temp, const std::optional<size_t>& expected) const;
  std::string swapIn(const std::string& temp, const std::optional<size_t>& expected);
  void warnKept(const std::string& kept) const;

  std::string path_;
  Logger& log_;
  // A hash of what the file held when it was last read or written here;
  // empty while no file is known there.
  std::optional<size_t> hash_;
  bool exchange_ = true;
  const char* blocked_ = nullptr;  // why writes are refused
};
