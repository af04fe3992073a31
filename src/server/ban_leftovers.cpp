// The settling of what a crash left beside the ban file, and what tells
// it: which save of the server's a file is (its mark, its note), and what a
// leftover save is to the file found there.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <utility>

#include "foundation/logger.h"
#include "platform/file_descriptor.h"
#include "server/ban_file.h"
#include "server/ban_file_steps.h"
#include "server/ban_text_subset.h"
#include "server/whole_json.h"

namespace {

// What `look` finds in the regular file at `temp` (`seen` by lstat), open
// for reading: `none` when it cannot be opened, or is another file by the
// time it is read or once it has been (the file looked at is the one moved
// next).
template <class Answer, class Look>
Answer lookAtLeftover(const std::string& temp, const struct stat& seen, Answer none, Look look) {
  auto same = [&seen](const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino;
  };
  platform::FileDescriptor fd(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !same(st)) return none;
  Answer found = look(fd.get());
  if (::lstat(temp.c_str(), &st) != 0 || !same(st)) return none;
  return found;
}

// Removes the leftover at `temp`: false, with `fault`, when it stays.
bool removeLeftover(const std::string& temp, std::string& fault) {
  if (::unlink(temp.c_str()) == 0 || errno == ENOENT) return true;
  fault = "it could not be removed: " + systemError(errno);
  return false;
}

// Whether `name` is a regular file of `size` bytes and hash `hash`: a
// leftover kept there before.
bool holdsLeftover(const std::string& name, off_t size, uint64_t hash) {
  struct stat st {};
  if (::lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) return false;
  return lookAtLeftover(name, st, false, [hash](int fd) { return fileHash(fd) == hash; });
}

}  // namespace

// What a leftover save holds, as far as it matters: the hash of its text
// (empty when it cannot be read), the number of the save of the server's it
// is (by its mark or its note), and whether it holds a whole JSON value.
struct BanFile::LeftoverText {
  std::optional<uint64_t> hash, sequence;
  JsonValueRead whole = JsonValueRead::kUnread;
};

void BanFile::readNotes() {
  std::string fault;
  notesRead_ = notes_.read(fault);
  sequence_ = std::max(sequence_, notes_.highest());
  if (!fault.empty()) sayNotesUnusable("read", fault);
}

void BanFile::sayUnmarked() const {
  if (std::exchange(saidUnmarkable_, true)) return;
  const std::string notes = path_ + kSaveNotesSuffix;
  if (saidNotesUnusable_) {
    log_.warn("Bans file ", path_, " lies on a file system that keeps no extended attributes: saves cannot be marked ",
              "as the server's own there, nor known by ", notes, ", which cannot be used");
  } else {
    log_.warn("Bans file ", path_, " lies on a file system that keeps no extended attributes: saves cannot be marked ",
              "as the server's own there and are known by ", notes, " alone (keep it with the file)");
  }
}

void BanFile::sayNotesUnusable(const char* what, const std::string& cause) const {
  if (saidNotesUnusable_) return;
  log_.warn("The notes of saves in ", path_, kSaveNotesSuffix, " cannot be ", what, " (", cause, "): until they can, ",
            "a save a crash leaves beside ", path_, " is known by its mark alone, if it bears one, and is kept aside ",
            "(as ", path_, kUnfinishedSuffix, " or ", path_, kUnmarkedSuffix, ") rather than put in place or removed");
  saidNotesUnusable_ = true;
}

// What the file holds now: the hash of `now`'s text and the number of the
// save it is, by its mark (read after the text: a file replaced meanwhile
// has a mark of another text) or its note.
void BanFile::findFile(const FileText& now, Found& found) const {
  found = {};
  if (now.status != FileText::kRead) return;
  found.hash = textHash(now.text);
  if (const std::optional<SaveMark> mark = readMark(-1, path_); mark && mark->hash == found.hash)
    found.sequence = mark->sequence;
  else if (const SaveNote* note = notes_.noted(*found.hash))
    found.sequence = note->sequence;
}

// A leftover is known to be held by the file only through the notes that
// name the file's save: a number alone may come from a file restored or
// moved in, of another numbering.
BanFile::Leftover BanFile::judgeLeftover(const LeftoverText& left, const Found& found, bool atStart) const {
  if (!left.hash) return Leftover::kUnmarked;       // unread: nothing is known
  if (found.hash == left.hash) return Leftover::kHeld;  // the same text
  if (found.hash && found.sequence && notes_.isNoted(*found.sequence, *found.hash)) {
    // The file is a save noted here: it holds the list of every earlier
    // save noted with it (its mark may be of another numbering, as the
    // notes may be a restored backup's), and that of a file that is no save
    // of the server's but that the file's save, or an earlier one, was made
    // from (a list may come back to an earlier text, so this says nothing of
    // a save).
    if (left.sequence) {
      if (*left.sequence < *found.sequence && notes_.isNoted(*left.sequence, *left.hash)) return Leftover::kHeld;
    } else {
      for (const auto& note : notes_.all())
        if (note && note->base == left.hash && note->sequence <= *found.sequence) return Leftover::kHeld;
    }
  }
  if (left.sequence) {
    // Numbered before the file's save, yet not known to be held by it: a
    // save the file's displaced whose note was lost (as after a power loss),
    // or one of another numbering (a file restored or moved in). Nothing
    // tells which, so it is called neither older nor newer, nor put in place.
    if (found.sequence && *left.sequence < *found.sequence) return Leftover::kNumberedBefore;
    // Its note tells from which list it was made: from the very file
    // there, it lacks only its rename. Without one nothing tells.
    if (!notes_.isNoted(*left.sequence, *left.hash)) return Leftover::kUnordered;
    if (notes_.slotOf(*left.sequence)->base != found.hash) return Leftover::kUnfinished;
    return atStart ? Leftover::kFinish : Leftover::kUnordered;
  }
  return left.whole == JsonValueRead::kNotWhole ? Leftover::kCutShort : Leftover::kUnmarked;
}

// Settles the leftover regular file at `temp` (`seen` by lstat) of a save a
// crash cut off; `found` is what the file holds. False, with `fault`, when
// it stays in the way.
bool BanFile::settleLeftoverSave(const std::string& temp, const struct stat& seen, const Found& found, bool atStart,
                                 std::string& fault) {
  // Read a chunk at a time: it may be as large as the list.
  const LeftoverText left =
      lookAtLeftover(temp, seen, LeftoverText{}, [this](int fd) {
        LeftoverText text;
        text.hash = fileHash(fd);
        if (!text.hash) return text;
        if (const std::optional<SaveMark> mark = readMark(fd); mark && mark->hash == *text.hash)
          text.sequence = mark->sequence;
        else if (const SaveNote* note = notes_.noted(*text.hash))
          text.sequence = note->sequence;
        // A save bearing its own text's mark is whole: no save is marked so before it is.
        text.whole = text.sequence ? JsonValueRead::kWhole : readFirstJsonValue(fd);
        return text;
      });
  if (left.sequence) sequence_ = std::max(sequence_, *left.sequence);
  // True, unless the leftover stays in the way (said by `fault`, when it
  // is not gone meanwhile).
  const auto inTheWay = [&] {
    if (!fault.empty()) fault = "a leftover " + temp + " is in the way: " + fault;
    return fault.empty();
  };
  // Keeps the leftover, `what`, aside under "<path><suffix>" and says so,
  // then `after`; unless it matters only for the bans it adds (`addsOnly`,
  // a save cut short) and every ban in it is in the file, which it would
  // only copy again at every crash: then it is removed, and that is said. A
  // whole save may be the newest list, whose removals count too: it is kept
  // whatever it holds.
  const auto keep = [&](const char* suffix, const char* what, bool addsOnly, const char* after) {
    std::string kept;
    const bool addsNothing = addsOnly && left.hash && holdsNoBanTheFileLacks(temp, *left.hash, &found.hash);
    const Aside aside = keepAside(temp, seen, left.hash, suffix, addsNothing, kept, fault);
    if (aside == Aside::kInTheWay) return inTheWay();
    if (aside == Aside::kHeldByFile) {
      log_.warn("A leftover ", temp, " is ", what, ", not an owner's edit: it holds no ban ", path_,
                " lacks, so it is removed");
    } else {
      log_.warn("A leftover ", temp, " is ", what, ", not an owner's edit: it is kept as ", kept,
                aside == Aside::kKeptBefore ? " (kept there before)"
                : kept == path_ + suffix    ? ""
                                            : ", beside one kept there before",
                after);
    }
    return true;
  };
  const Leftover kind = judgeLeftover(left, found, atStart);
  switch (kind) {
    case Leftover::kHeld:
      return removeLeftover(temp, fault) || inTheWay();
    case Leftover::kFinish:
      if (std::rename(temp.c_str(), path_.c_str()) == 0) {
        syncFolder(path_);  // else the next save's flush makes it last
        log_.print("Bans file ", path_, " now holds the last save, which the server wrote whole to ", temp,
                   " from the list the file held but stopped before putting in place");
        return true;
      }
      [[fallthrough]];
    case Leftover::kUnordered:
    case Leftover::kUnfinished:
    case Leftover::kNumberedBefore: {
      const bool numberedBefore = kind == Leftover::kNumberedBefore;
      const char* what =
          numberedBefore ? "a whole save of the server's numbered before the one the file holds (a save that one "
                           "displaced, whose note was lost, or one of another numbering, as from a file restored or "
                           "moved in)"
          : kind == Leftover::kUnfinished
              ? "a whole save the server did not put in place (it stopped before it could) and made from another "
                "list than the file holds now"
              : "a whole save the server did not put in place (it stopped before it could), whose bans the file "
                "may lack";
      return keep(kUnfinishedSuffix, what, false,
                  numberedBefore ? "; the file stands, and bans that only the kept save holds are not applied: a "
                                   "later save may have removed them, so add again only those still wanted, or "
                                   "copy them into the file while the server is stopped"
                                 : "; the file stands, and bans that only the kept save holds are not applied: add "
                                   "them again, or copy them into the file while the server is stopped");
    }
    case Leftover::kCutShort: {
      // The start of a list that may never have been saved whole, with bans
      // added in that save.
      const char* what = "a save cut short (the server stopped while writing it)";
      return keep(kCutShortSuffix, what, true, "; it holds the start of that list, with bans the file may lack");
    }
    case Leftover::kUnmarked:
      break;
  }
  // Whose it is nobody knows (an owner's file, whose removals count too):
  // kept whatever it holds.
  std::string kept;
  const Aside aside = keepAside(temp, seen, left.hash, kUnmarkedSuffix, false, kept, fault);
  if (aside == Aside::kInTheWay) return inTheWay();
  const char* before = aside == Aside::kKeptBefore ? " (kept there before)" : "";
  if (left.whole == JsonValueRead::kWhole) {
    log_.warn("A leftover ", temp, " holds a whole list that bears no save's mark (a save of the server's whose ",
              "mark was lost, as in a copy made without extended attributes, or an owner's file a save displaced): ",
              "it is kept as ", kept, before, "; its bans were not applied");
  } else {
    log_.warn("A leftover ", temp, " could not be read through (a read failed or memory ran short), so what it ",
              "holds is not known: it is kept as ", kept, "; its bans were not applied");
  }
  return true;
}

bool BanFile::holdsNoBanTheFileLacks(const std::string& temp, uint64_t hash,
                                     const std::optional<uint64_t>* fileHash) const {
  try {
    // Read whole, as the list is at start; each text checked to be the one
    // judged. No file holds no bans.
    const FileText left = readFileText(temp);
    if (left.status != FileText::kRead || textHash(left.text) != hash) return false;
    const FileText file = readFileText(path_);
    if (file.status != FileText::kRead && file.status != FileText::kMissing) return false;
    if (fileHash && *fileHash != (file.status == FileText::kRead ? std::optional(textHash(file.text)) : std::nullopt))
      return false;
    return !holdsABanTheFileLacks(left.text, file.text);
  } catch (const std::bad_alloc&) {
    return false;  // not known: kept
  }
}

// Keeps the leftover regular file at `temp` (`seen` by lstat, of hash
// `hash` when it could be read) aside under the first free name of
// "<path><suffix>": a file kept there before may hold bans the file lacks,
// so it is never replaced. Removed instead when `held` (every ban in it is
// in the file), or when one of those names holds its very bytes: kept, it
// would add a copy of what is kept already at every crash. kInTheWay, with
// `fault` (why) unless the leftover is gone meanwhile, when it could be
// neither.
BanFile::Aside BanFile::keepAside(const std::string& temp, const struct stat& seen,
                                  const std::optional<uint64_t>& hash, const char* suffix, bool held,
                                  std::string& kept, std::string& fault) const {
  const std::string base = path_ + suffix;
  if (held) return removeLeftover(temp, fault) ? Aside::kHeldByFile : Aside::kInTheWay;
  if (hash) {
    kept = findKeptBefore(base, [&](const std::string& name) { return holdsLeftover(name, seen.st_size, *hash); });
    if (!kept.empty()) return removeLeftover(temp, fault) ? Aside::kKeptBefore : Aside::kInTheWay;
  }
  std::string keepFault;
  kept = moveUnderFreeName(temp, base, keepFault);
  if (!kept.empty()) return Aside::kMoved;
  struct stat st {};
  if (::lstat(temp.c_str(), &st) == 0) fault = keepFault;
  return Aside::kInTheWay;
}

// A list a stop was keeping, cut off before it got its name: nothing else
// holds it.
void BanFile::settleLeftoverUnsaved() const {
  const std::string temp = path_ + kUnsavedCopySuffix;
  struct stat st {};
  if (::lstat(temp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  struct Read {
    JsonValueRead whole = JsonValueRead::kUnread;
    std::optional<uint64_t> hash;
  };
  const Read read = lookAtLeftover(temp, st, Read{}, [](int fd) { return Read{readFirstJsonValue(fd), fileHash(fd)}; });
  std::string fault, kept;
  if (read.whole == JsonValueRead::kNotWhole) {
    // Cut short, it may still hold bans the file lacks: kept aside as a
    // save's leftover is.
    const bool held = read.hash && holdsNoBanTheFileLacks(temp, *read.hash);
    const Aside aside = keepAside(temp, st, read.hash, kUnsavedCutShortSuffix, held, kept, fault);
    const char* what = " is a list a stop could not save, cut short (the server was killed while writing it)";
    if (aside == Aside::kHeldByFile) {
      log_.warn("A leftover ", temp, what, ": it holds no ban ", path_, " lacks, so it is removed");
    } else if (aside != Aside::kInTheWay) {
      log_.warn("A leftover ", temp, what, ": it is kept as ", kept,
                aside == Aside::kKeptBefore                 ? " (kept there before)"
                : kept == path_ + kUnsavedCutShortSuffix ? ""
                                                            : ", beside one kept there before",
                "; it holds the start of that list, with bans ", path_, " may lack");
    }
  } else {
    // Whole, named for when it was written, as its name would have been,
    // never in place of a file kept before.
    kept = moveUnderFreeName(temp, path_ + kUnsavedInfix + timeStamp(st.st_mtime), fault);
    if (!kept.empty() && read.whole == JsonValueRead::kWhole) {
      log_.warn("A leftover ", temp, " is a whole list a stop could not save (the server was killed before it ",
                "got its name): it is kept as ", kept);
    } else if (!kept.empty()) {
      log_.warn("A leftover ", temp, " is a list a stop could not save that could not be read through (a read ",
                "failed or memory ran short), so whether it is whole is not known: it is kept as ", kept);
    }
  }
  if (!fault.empty()) log_.error("A leftover ", temp, " holds a list a stop could not save, and ", fault);
}

void BanFile::settleLeftovers() {
  readNotes();
  // Notes that can be read but not written (a file of another user's, left
  // by a start with more rights) are said now, not at the first save.
  if (const int error = notes_.openable()) sayNotesUnusable("written", systemError(error));
  std::string folder = ".";
  if (const size_t slash = path_.rfind('/'); slash != std::string::npos)
    folder = path_.substr(0, slash == 0 ? 1 : slash);
  char probe;
  if (::getxattr(folder.c_str(), kSaveMarkAttribute, &probe, 0) < 0 && keepsNoAttributes(errno)) {
    unmarkable_ = true;
    sayUnmarked();
  }
  settleLeftoverUnsaved();
  const std::string temp = path_ + kTempSuffix;
  struct stat st {};
  if (::lstat(temp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;  // the first save sees to it
  const FileText now = readFileText(path_);
  if (now.status != FileText::kRead && now.status != FileText::kMissing) return;
  Found found;
  findFile(now, found);
  std::string fault;
  if (!settleLeftoverSave(temp, st, found, true, fault)) log_.warn("Bans file ", path_, ": ", fault);
}
