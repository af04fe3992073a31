#pragma once
// The ban file on disk, written so that no crash, power loss, full disk or
// owner's edit loses a list: every write goes to a new file swapped in, and a
// file the server did not write itself is kept beside it before it is
// replaced. Every file made beside it appears whole or not at all.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/small_file.h"
#include "server/save_notes.h"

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
// on the main thread while the writer is idle. The settling of what a crash
// left beside it, and the judgement of a leftover save, are in
// ban_leftovers.cpp.
class BanFile {
 public:
  BanFile(std::string path, Logger& log) : path_(path), log_(log), notes_(path + kSaveNotesSuffix) {}
  BanFile(const BanFile&) = delete;
  BanFile& operator=(const BanFile&) = delete;

  const std::string& path() const { return path_; }
  Logger& log() const { return log_; }

  // Reads the file and remembers what it held, so that a later write knows
  // whether someone else changed it meanwhile.
  FileText read();

  // Before the file is read at start: settles what a crash left beside it.
  // A save left at "<path>.tmp" is removed when the file is known to hold
  // its list or a later one, put in place when it was made from the very
  // file there (it only lacked its rename), else kept (see write); a list a
  // stop was keeping is given its name. Says once when the folder keeps no
  // attributes (saves are then known by their notes alone), and when the
  // notes cannot be read or written (so write does, when it meets that
  // first).
  void settleLeftovers();

  // Makes the file hold `text`, flushed to disk with the folder: "" when it
  // does, else why not. A file that changed since it was last read or
  // written here is first kept as "<path>.changed-YYYYMMDD-HHMMSS" (UTC)
  // with a warning, and when that cannot be done nothing is written; one
  // that is put there while the new file goes in is kept the same way. A
  // save a crash left at "<path>.tmp" is removed when the file is known to
  // hold its list or a later one, else kept under a free name of
  // "<path>.unfinished" (whole) or "<path>.cut-short" (unless every ban it
  // holds is in the file as written there), or of "<path>.unmarked" (a whole
  // list there that bears no save's mark); one kept there before with the
  // same bytes serves.
  std::string write(const std::string& text);

  // Copies below are written whole to "<path>.copy.tmp" (a list a stop
  // keeps: "<path>.unsaved.tmp"), flushed, and only then moved to their
  // names. They are made one at a time: by a save, or by the list while its
  // writer is idle (a load) or gone (a stop).
  //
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
  // Removes a copy a crash cut short ("<path>.copy.tmp"): what it copied
  // (the file, or an owner's file not yet replaced) is still there. A list
  // a stop was keeping is copied through "<path>.unsaved.tmp" instead: its
  // source is gone, so settleLeftovers keeps it.
  void removeLeftoverCopy() const;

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
  // Whether saves carry the mark (kSaveMarkAttribute). A file system that
  // takes none leaves them unmarked, as clearing this does (tests); their
  // notes know them all the same.
  void markSaves(bool mark) { mark_ = mark; }

 private:
  // What the file held as a save began: the hash of its text and, when it
  // bears its own mark or is noted, that save's number; both empty without a
  // file.
  struct Found {
    std::optional<uint64_t> hash, sequence;
  };
  // What a leftover save is to the file found: held there, to be put in
  // place, made from another list, a save whose list the file may lack
  // (nothing tells its order to the file), one numbered before the file's
  // save that nothing ties to it, cut short, or no known save.
  enum class Leftover { kHeld, kFinish, kUnfinished, kUnordered, kNumberedBefore, kCutShort, kUnmarked };
  struct LeftoverText;

  // The save (ban_file.cpp).
  bool keepChangedFile(Found& found, std::string& fault) const;
  int createTempFile(const std::string& temp, const Found& found, std::string& fault);
  std::string swapIn(const std::string& temp, const std::optional<uint64_t>& expected);
  void settleDisplacedFile(const std::string& temp, const std::optional<uint64_t>& expected) const;
  std::string keepCopy(const std::string& base, std::string_view text, std::string& fault,
                       const char* tempSuffix = nullptr) const;
  void warnKept(const std::string& kept) const;

  // What tells saves and settles leftovers (ban_leftovers.cpp).
  void findFile(const FileText& now, Found& found) const;
  bool settleLeftoverSave(const std::string& temp, const struct stat& seen, const Found& found, bool atStart,
                          std::string& fault);
  Leftover judgeLeftover(const LeftoverText& left, const Found& found, bool atStart) const;
  // How a leftover was kept aside: moved to a free name, found kept there
  // before (and removed), removed as holding no ban the file lacks, or
  // still in the way.
  enum class Aside { kMoved, kKeptBefore, kHeldByFile, kInTheWay };
  Aside keepAside(const std::string& temp, const struct stat& seen, const std::optional<uint64_t>& hash,
                  const char* suffix, bool held, std::string& kept, std::string& fault) const;
  // Whether the leftover at `temp`, of hash `hash`, holds no ban that the
  // file lacks as written there: the file found (of hash `*fileHash`, none
  // when empty), or with no `fileHash` the file as it is now. False when
  // that is not known.
  bool holdsNoBanTheFileLacks(const std::string& temp, uint64_t hash,
                              const std::optional<uint64_t>* fileHash = nullptr) const;
  void settleLeftoverUnsaved() const;
  // Reads the notes of saves, numbering later saves past them; says when
  // they cannot be read (sayNotesUnusable).
  void readNotes();
  // Says, once, that the folder keeps no attributes.
  void sayUnmarked() const;
  // Says, once until a save has read and written them again, that the notes
  // cannot be `what` ("read", "written") for `cause`, and what that means
  // after a crash.
  void sayNotesUnusable(const char* what, const std::string& cause) const;

  std::string path_;
  Logger& log_;
  // A hash of what the file held when it was last read or written here;
  // empty while no file is known there.
  std::optional<uint64_t> hash_;
  // The highest save number known here (made, noted or found): numbers
  // never run backwards across starts.
  uint64_t sequence_ = 0;
  SaveNotes notes_;
  // The notes were read (or there are none): until then a save reads them
  // first, so that its number runs past them.
  bool notesRead_ = false;
  bool exchange_ = true;
  bool mark_ = true;
  bool unmarkable_ = false;  // the folder refused a mark
  mutable bool saidUnmarkable_ = false;
  mutable bool saidNotesUnusable_ = false;
  const char* blocked_ = nullptr;  // why writes are refused
};
