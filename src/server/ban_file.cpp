#include "server/ban_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "foundation/logger.h"
#include "platform/file_descriptor.h"
#include "platform/small_file.h"
#include "server/whole_json.h"

// Inline: the state of a hash over a file lives on the stack, so hashing
// needs no memory.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace {

constexpr const char* kTempSuffix = ".tmp";
constexpr const char* kCopySuffix = ".copy.tmp";
constexpr const char* kUnsavedInfix = ".unsaved-";
// A list a stop keeps is copied through a name of its own: unlike the other
// copies, what it copies is gone once the process is.
constexpr const char* kUnsavedCopySuffix = ".unsaved.tmp";
constexpr const char* kUnsavedCutShortSuffix = ".unsaved.cut-short";
constexpr const char* kCutShortSuffix = ".cut-short";
constexpr const char* kUnfinishedSuffix = ".unfinished";
constexpr const char* kUnmarkedSuffix = ".unmarked";

// The hash of a text, stable from build to build: marks keep it on disk.
uint64_t textHash(std::string_view text) { return XXH3_64bits(text.data(), text.size()); }

// The hash of the whole file open as `fd`, read a chunk at a time from its
// start; empty when it cannot be read.
std::optional<uint64_t> fileHash(int fd) {
  XXH3_state_t state;
  if (XXH3_64bits_reset(&state) == XXH_ERROR) return std::nullopt;
  char chunk[65536];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return XXH3_64bits_digest(&state);
    if (XXH3_64bits_update(&state, chunk, static_cast<size_t>(n)) == XXH_ERROR) return std::nullopt;
    at += n;
  }
}

// A save's mark (kSaveMarkAttribute), as numbers and as text.
struct SaveMark {
  uint64_t sequence = 0, hash = 0;
};
constexpr size_t kMarkRoom = 48;  // the longest: 20 digits, a space, 16 hex digits

size_t formatMark(char (&text)[kMarkRoom], const SaveMark& mark) {
  const int n = std::snprintf(text, sizeof text, "%" PRIu64 " %016" PRIx64, mark.sequence, mark.hash);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// The mark `text` holds: only one written as formatMark writes it.
std::optional<SaveMark> parseMark(std::string_view text) {
  SaveMark mark;
  const char* const end = text.data() + text.size();
  const auto sequence = std::from_chars(text.data(), end, mark.sequence);
  if (sequence.ec != std::errc() || sequence.ptr == end || *sequence.ptr != ' ') return std::nullopt;
  const auto hash = std::from_chars(sequence.ptr + 1, end, mark.hash, 16);
  if (hash.ec != std::errc() || hash.ptr != end) return std::nullopt;
  char canonical[kMarkRoom];
  if (std::string_view(canonical, formatMark(canonical, mark)) != text) return std::nullopt;
  return mark;
}

// The mark of the file open as `fd`, or at `path` (followed) without one.
std::optional<SaveMark> readMark(int fd, const std::string& path = {}) {
  char text[kMarkRoom];
  const ssize_t n = fd >= 0 ? ::fgetxattr(fd, kSaveMarkAttribute, text, sizeof text)
                            : ::getxattr(path.c_str(), kSaveMarkAttribute, text, sizeof text);
  if (n <= 0) return std::nullopt;  // none, a file system without marks, or too long to be one
  return parseMark(std::string_view(text, static_cast<size_t>(n)));
}

std::string systemError(int error) { return std::generic_category().message(error); }

// Whether a failed attribute call meant that the file system keeps none.
bool keepsNoAttributes(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

// A note's line, padded to kSaveNoteBytes with spaces before its newline.
void formatNote(char (&line)[kSaveNoteBytes], const SaveMark& mark, const std::optional<uint64_t>& base) {
  std::memset(line, ' ', sizeof line);
  char text[kSaveNoteBytes];
  const int n = base ? std::snprintf(text, sizeof text, "%" PRIu64 " %016" PRIx64 " %016" PRIx64, mark.sequence,
                                     mark.hash, *base)
                     : std::snprintf(text, sizeof text, "%" PRIu64 " %016" PRIx64 " -", mark.sequence, mark.hash);
  if (n > 0) std::memcpy(line, text, std::min(static_cast<size_t>(n), sizeof line - 1));
  line[sizeof line - 1] = '\n';
}

// The note a slot holds, when it holds one as formatNote writes it: the
// mark and its base.
bool parseNote(std::string_view line, SaveMark& mark, std::optional<uint64_t>& base) {
  if (line.size() != kSaveNoteBytes || line.back() != '\n') return false;
  line.remove_suffix(1);
  while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
  const size_t space = line.rfind(' ');
  if (space == std::string_view::npos) return false;
  const std::optional<SaveMark> parsed = parseMark(line.substr(0, space));
  if (!parsed) return false;
  const std::string_view baseText = line.substr(space + 1);
  base.reset();
  if (baseText != "-") {
    uint64_t value = 0;
    const auto read = std::from_chars(baseText.data(), baseText.data() + baseText.size(), value, 16);
    if (baseText.size() != 16 || read.ec != std::errc() || read.ptr != baseText.data() + baseText.size()) return false;
    base = value;
  }
  mark = *parsed;
  return true;
}

// A new file at `path`: never one that exists, never through a symbolic link.
int createNewFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// Marks the new file open as `fd` with `mark` unless that is empty, writes
// all of `text` and flushes both to disk: 0 or the error. Marked before a
// byte is written, so that a kill never leaves the whole text unmarked; a
// mark the file system refuses (one without user attributes) leaves the
// file unmarked, nothing worse.
// `refused` is set when the file system keeps no attributes.
int writeAndSync(int fd, std::string_view text, std::string_view mark = {}, bool* refused = nullptr) {
  if (!mark.empty() && ::fsetxattr(fd, kSaveMarkAttribute, mark.data(), mark.size(), 0) != 0 && refused)
    *refused = keepsNoAttributes(errno);
  if (const int error = platform::writeAll(fd, text)) return error;
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Flushes the folder holding `path`, so that a rename or a new name in it
// outlasts a power loss: 0 or the error. A file system that cannot flush a
// folder counts as having done it. Needs no memory: it follows a rename
// whose outcome must be told.
int syncFolder(const std::string& path) noexcept {
  char folder[PATH_MAX] = ".";
  if (const size_t slash = path.rfind('/'); slash != std::string::npos) {
    if (slash >= sizeof folder) return ENAMETOOLONG;
    const size_t length = slash == 0 ? 1 : slash;  // "/bans.json" lies in "/"
    path.copy(folder, length);
    folder[length] = '\0';
  }
  platform::FileDescriptor fd(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  if (::fsync(fd.get()) == 0 || errno == EINVAL || errno == ENOTSUP) return 0;
  return errno;
}

// Renames `from` to `to` unless something is there already: 0 or the error
// (EEXIST when the name is taken).
int moveWithoutReplacing(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // A file system that cannot: a hard link refuses a taken name the same way.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// "YYYYMMDD-HHMMSS" of `when` (UTC; the current time when not given), for
// the names of kept files.
std::string timeStamp(std::time_t when = std::time(nullptr)) {
  std::tm utc{};
  char stamp[32] = "unknown-time";
  if (when != static_cast<std::time_t>(-1) && ::gmtime_r(&when, &utc))
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  return stamp;
}

// The names something is kept under: `base`, "<base>-2", ... up to this.
constexpr int kKeepingNames = 1000;

// The n-th of those names, from 1, into `name` (its room used again).
void keepingName(const std::string& base, int n, std::string& name) {
  name.assign(base);
  if (n > 1) name.append("-").append(std::to_string(n));
}

// Puts something under the first free name of `base`, "<base>-2",
// "<base>-3", ...; `place` makes it at the name it is given without
// replacing anything, returning 0 or the error. The name used, or "" with
// `fault` set.
template <class Place>
std::string keepUnderFreeName(const std::string& base, Place place, std::string& fault) {
  std::string name;
  for (int n = 1; n <= kKeepingNames; ++n) {
    keepingName(base, n, name);
    const int error = place(name);
    if (error == 0) return name;
    if (error != EEXIST) {
      fault = "it could not be kept as " + name + ": " + systemError(error);
      return "";
    }
  }
  fault = "every name for keeping it is taken (" + base + "...)";
  return "";
}

// Whether `name` is a regular file (not a link to one) holding exactly
// `text`. Read a chunk at a time: it may be hundreds of MiB. One that
// cannot be opened or read holds nothing as far as this goes.
bool holdsText(const std::string& name, std::string_view text) {
  struct stat st {};
  auto sameSize = [&st, &text] { return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == text.size(); };
  // Most differ in size: looked at without opening them.
  if (::lstat(name.c_str(), &st) != 0 || !sameSize()) return false;
  // Not blocking: a named pipe put there meanwhile would wait for a writer.
  platform::FileDescriptor fd(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !sameSize()) return false;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // It may have changed since its size was taken.
    if (n == 0 || static_cast<size_t>(n) > text.size()) return n == 0 && text.empty();
    if (std::memcmp(chunk, text.data(), static_cast<size_t>(n)) != 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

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

// An owner's file goes to the first free name of this (UTC).
std::string changedFileName(const std::string& path) { return path + ".changed-" + timeStamp(); }

// Moves `from` to the first free name of `base`: the name, or "" with `fault`.
std::string moveUnderFreeName(const std::string& from, const std::string& base, std::string& fault) {
  return keepUnderFreeName(base, [&from](const std::string& name) { return moveWithoutReplacing(from, name); },
                           fault);
}

}  // namespace

void BanFile::warnKept(const std::string& kept) const {
  log_.warn("Bans file ", path_, " was changed outside the server; the changed file is kept as ", kept,
            "; its bans were not applied (the list is read only at start: edit the file while the server is stopped)");
}

// What a leftover save holds, as far as it matters: the hash of its text
// (empty when it cannot be read), the number of the save of the server's it
// is (by its mark or its note), and whether it holds a whole JSON value.
struct BanFile::LeftoverText {
  std::optional<uint64_t> hash, sequence;
  JsonValueRead whole = JsonValueRead::kUnread;
};

void BanFile::readNotes() {
  notes_ = {};
  const FileText file = platform::readSmallFile(path_ + kSaveNotesSuffix, kSavesNoted * kSaveNoteBytes);
  notesRead_ = file.status == FileText::kRead || file.status == FileText::kMissing;
  if (file.status != FileText::kRead) return;
  for (size_t slot = 0; (slot + 1) * kSaveNoteBytes <= file.text.size(); ++slot) {
    SaveMark mark;
    std::optional<uint64_t> base;
    if (!parseNote(std::string_view(file.text).substr(slot * kSaveNoteBytes, kSaveNoteBytes), mark, base) ||
        mark.sequence % kSavesNoted != slot)
      continue;
    notes_[slot] = SaveNote{mark.sequence, mark.hash, base};
    sequence_ = std::max(sequence_, mark.sequence);
  }
}

// Noted before its file is written, so that no kill leaves a whole save
// unknown; flushed when the note is all that knows it.
void BanFile::noteSave(const SaveNote& note) {
  const size_t slot = note.sequence % kSavesNoted;
  notes_[slot] = note;
  char line[kSaveNoteBytes];
  formatNote(line, SaveMark{note.sequence, note.hash}, note.base);
  platform::FileDescriptor fd(
      ::open((path_ + kSaveNotesSuffix).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (fd.get() < 0) return;  // the marks alone know the saves then
  const off_t at = static_cast<off_t>(slot * kSaveNoteBytes);
  ssize_t n;
  do n = ::pwrite(fd.get(), line, sizeof line, at);
  while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof line) && unmarkable_) ::fsync(fd.get());
}

const BanFile::SaveNote* BanFile::noted(uint64_t hash) const {
  const SaveNote* found = nullptr;
  for (const auto& note : notes_)
    if (note && note->hash == hash && (!found || note->sequence > found->sequence)) found = &*note;
  return found;
}

void BanFile::sayUnmarked() const {
  if (std::exchange(saidUnmarkable_, true)) return;
  log_.warn("Bans file ", path_, " lies on a file system that keeps no extended attributes: saves cannot be marked ",
            "as the server's own there and are known by ", path_, kSaveNotesSuffix,
            " alone (keep it with the file)");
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
  else if (const SaveNote* note = noted(*found.hash))
    found.sequence = note->sequence;
}

// Before a save replaces the file: what the file holds now (see Found),
// having kept it beside the file when it was not read or written here.
// False, with `fault`, when a changed file can be neither read nor kept:
// nothing may be written then.
bool BanFile::keepChangedFile(Found& found, std::string& fault) const {
  const std::string& path = path_;
  const FileText now = readFileText(path);
  findFile(now, found);
  if (now.status == FileText::kMissing) return true;
  if (now.status != FileText::kRead) {
    fault = path + " cannot be read to keep it (" + now.fault + ")";
    return false;
  }
  if (hash_ == found.hash) return true;
  std::string keepFault;
  const std::string kept = keepCopy(changedFileName(path), now.text, keepFault);
  if (kept.empty()) {
    fault = "it was changed outside the server and " + keepFault;
    return false;
  }
  warnKept(kept);
  return true;
}

// A leftover is known to be held by the file only through the notes: a
// number alone may come from a file restored or moved in, of another run.
BanFile::Leftover BanFile::judgeLeftover(const LeftoverText& left, const Found& found, bool atStart) const {
  if (!left.hash) return Leftover::kUnmarked;       // unread: nothing is known
  if (found.hash == left.hash) return Leftover::kHeld;  // the same text
  const auto isNoted = [this](uint64_t sequence, uint64_t hash) {
    const auto& note = notes_[sequence % kSavesNoted];
    return note && note->sequence == sequence && note->hash == hash;
  };
  if (found.hash && found.sequence && isNoted(*found.sequence, *found.hash)) {
    // The file is a save noted here: it holds every earlier save's list,
    // and a file that is no save of the server's but that the file's save,
    // or an earlier one, was made from (a list may come back to an earlier
    // text, so this says nothing of a save).
    if (left.sequence) {
      if (*left.sequence < *found.sequence) return Leftover::kHeld;
    } else {
      for (const auto& note : notes_)
        if (note && note->base == left.hash && note->sequence <= *found.sequence) return Leftover::kHeld;
    }
  }
  if (left.sequence) {
    // Its note tells from which list it was made: from the very file
    // there, it lacks only its rename. Without one nothing tells.
    if (!isNoted(*left.sequence, *left.hash)) return Leftover::kUnordered;
    if (notes_[*left.sequence % kSavesNoted]->base != found.hash) return Leftover::kUnfinished;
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
        else if (const SaveNote* note = noted(*text.hash))
          text.sequence = note->sequence;
        // A save bearing its own text's mark is whole: no save is marked so before it is.
        text.whole = text.sequence ? JsonValueRead::kWhole : readFirstJsonValue(fd);
        return text;
      });
  if (left.sequence) sequence_ = std::max(sequence_, *left.sequence);
  // Moves the leftover to `name`, replacing an earlier one: false with
  // `fault` when it cannot.
  auto keepAs = [&](const char* suffix, const char* what, const char* after) {
    const std::string name = path_ + suffix;
    if (std::rename(temp.c_str(), name.c_str()) == 0) {
      log_.warn("A leftover ", temp, " is ", what, ", not an owner's edit: it is kept as ", name,
                ", in place of any kept there before", after);
      return true;
    }
    const int error = errno;
    if (error == ENOENT) return true;  // gone meanwhile
    fault = "a leftover " + temp + " is in the way: it could not be kept as " + name + ": " + systemError(error);
    return false;
  };
  const Leftover kind = judgeLeftover(left, found, atStart);
  switch (kind) {
    case Leftover::kHeld:
      if (::unlink(temp.c_str()) == 0 || errno == ENOENT) return true;
      fault = "a leftover " + temp + " is in the way: it could not be removed: " + systemError(errno);
      return false;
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
      return keepAs(kUnfinishedSuffix,
                    kind == Leftover::kUnfinished
                        ? "a whole save the server did not put in place (it stopped before it could) and made from "
                          "another list than the file holds now"
                        : "a whole save the server did not put in place (it stopped before it could), whose bans "
                          "the file may lack",
                    "; the file stands, and bans that only the kept save holds are not applied: add them "
                    "again, or copy them into the file while the server is stopped");
    case Leftover::kCutShort:
      return keepAs(kCutShortSuffix, "a save cut short (the server stopped while writing it)", "");
    case Leftover::kUnmarked:
      break;
  }
  std::string keepFault;
  const std::string kept = moveUnderFreeName(temp, path_ + kUnmarkedSuffix, keepFault);
  if (kept.empty()) {
    fault = "a leftover " + temp + " is in the way: " + keepFault;
    return false;
  }
  if (left.whole == JsonValueRead::kWhole) {
    log_.warn("A leftover ", temp, " holds a whole list that bears no save's mark (a save of the server's whose ",
              "mark was lost, as in a copy made without extended attributes, or an owner's file a save displaced): ",
              "it is kept as ", kept, "; its bans were not applied");
  } else {
    log_.warn("A leftover ", temp, " could not be read through (a read failed or memory ran short), so what it ",
              "holds is not known: it is kept as ", kept, "; its bans were not applied");
  }
  return true;
}

// Creates "<path>.tmp" afresh. A symbolic link left there is removed, never
// written through; any other regular file left there is settled (see
// settleLeftoverSave), anything else is in the way. The descriptor, or -1
// with `fault`.
int BanFile::createTempFile(const std::string& temp, const Found& found, std::string& fault) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int fd = createNewFile(temp);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      fault = "creating " + temp + ": " + systemError(errno);
      return -1;
    }
    struct stat st {};
    if (::lstat(temp.c_str(), &st) != 0) continue;  // gone meanwhile
    if (S_ISLNK(st.st_mode)) {
      ::unlink(temp.c_str());
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      fault = temp + " is " + platform::kindOfFile(st.st_mode) + " in the way";
      return -1;
    }
    if (!settleLeftoverSave(temp, st, found, false, fault)) return -1;
  }
  fault = temp + " keeps coming back";
  return -1;
}

// A list a stop was keeping, cut off before it got its name: nothing else
// holds it.
void BanFile::settleLeftoverUnsaved() const {
  const std::string temp = path_ + kUnsavedCopySuffix;
  struct stat st {};
  if (::lstat(temp.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  const JsonValueRead whole = lookAtLeftover(temp, st, JsonValueRead::kUnread, readFirstJsonValue);
  std::string fault, kept;
  if (whole == JsonValueRead::kNotWhole) {
    kept = path_ + kUnsavedCutShortSuffix;
    if (std::rename(temp.c_str(), kept.c_str()) != 0) {
      fault = "it could not be kept as " + kept + ": " + systemError(errno);
      kept.clear();
    }
  } else {
    // Named for when it was written, as its name would have been.
    kept = moveUnderFreeName(temp, path_ + kUnsavedInfix + timeStamp(st.st_mtime), fault);
  }
  if (kept.empty()) {
    log_.error("A leftover ", temp, " holds a list a stop could not save, and ", fault);
  } else if (whole == JsonValueRead::kNotWhole) {
    log_.warn("A leftover ", temp, " is a list a stop could not save, cut short (the server was killed while ",
              "writing it): it is kept as ", kept, ", in place of any kept there before; it holds the start of ",
              "that list, with bans ", path_, " may lack");
  } else if (whole == JsonValueRead::kWhole) {
    log_.warn("A leftover ", temp, " is a whole list a stop could not save (the server was killed before it ",
              "got its name): it is kept as ", kept);
  } else {
    log_.warn("A leftover ", temp, " is a list a stop could not save that could not be read through (a read ",
              "failed or memory ran short), so whether it is whole is not known: it is kept as ", kept);
  }
}

void BanFile::settleLeftovers() {
  readNotes();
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

// After the exchange `temp` holds what the file held at that moment: the
// file the pre-check saw (`expected`, a hash) goes; anything else was put
// there meanwhile (an owner's edit) and is kept.
void BanFile::settleDisplacedFile(const std::string& temp, const std::optional<uint64_t>& expected) const {
  {
    // Followed, as the pre-check read it; not blocking on a named pipe.
    platform::FileDescriptor fd(::open(temp.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT) return;
    struct stat st {};
    if (fd.get() >= 0 && expected && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        fileHash(fd.get()) == *expected) {
      ::unlink(temp.c_str());
      return;
    }
  }
  std::string fault;
  const std::string kept = moveUnderFreeName(temp, changedFileName(path_), fault);
  if (kept.empty()) {
    // The next save keeps it, as any file left at that name.
    log_.error("Bans file ", path_, " was changed outside the server and ", fault, "; it is left as ", temp);
    return;
  }
  warnKept(kept);
}

// Puts the written temporary file in place of the file: "" or the
// fault. Exchanged, so that a file put there after the pre-check comes out
// and is kept rather than replaced unseen.
std::string BanFile::swapIn(const std::string& temp, const std::optional<uint64_t>& expected) {
  const std::string& path = path_;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!exchange_) {
      if (std::rename(temp.c_str(), path.c_str()) == 0) return "";
      return "replacing " + path + ": " + systemError(errno);
    }
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      try {
        settleDisplacedFile(temp, expected);
      } catch (...) {
        // No memory to settle it: the file displaced stays at `temp`, where
        // the next save settles it as any leftover. The save itself is made.
      }
      return "";
    }
    const int error = errno;
    if (error == EINVAL || error == ENOSYS || error == EOPNOTSUPP) {
      exchange_ = false;  // this file system cannot exchange names
      continue;
    }
    if (error != ENOENT) return "replacing " + path + ": " + systemError(error);
    // No file there: move in, unless one has appeared meanwhile.
    const int moved = moveWithoutReplacing(temp, path);
    if (moved == 0) return "";
    if (moved != EEXIST) return "replacing " + path + ": " + systemError(moved);
  }
  return "replacing " + path + ": it keeps changing";
}

FileText BanFile::read() {
  FileText file = readFileText(path_);
  if (file.status == FileText::kRead) hash_ = textHash(file.text);
  else if (file.status != FileText::kRefused) hash_.reset();
  return file;
}

std::string BanFile::write(const std::string& text) {
  if (blocked_) return blocked_;
  // Read here when the start could not (memory ran short): what the file
  // and a leftover are, and the number past every save, need them.
  if (!notesRead_) readNotes();

  // An owner's edit made while the server runs is kept, never lost.
  Found found;
  std::string fault;
  if (!keepChangedFile(found, fault)) return fault;

  // Numbered after every save known here, so that of two saves the later
  // bears the higher number, and noted with the file it replaces.
  sequence_ = std::max(sequence_, found.sequence.value_or(0)) + 1;
  const SaveMark mark{sequence_, textHash(text)};
  char markText[kMarkRoom];
  const size_t markSize = mark_ ? formatMark(markText, mark) : 0;

  // Written beside the file and swapped in: a crash or a full disk leaves
  // the old file, never a truncated one.
  const std::string temp = path_ + kTempSuffix;
  platform::FileDescriptor fd(createTempFile(temp, found, fault));
  if (fd.get() < 0) return fault;
  // Noted once its file is there and before a byte of it is written: saves
  // that never begin take no note's place.
  noteSave({mark.sequence, mark.hash, found.hash});
  bool refused = false;
  int error = writeAndSync(fd.get(), text, std::string_view(markText, markSize), &refused);
  if (refused) {
    unmarkable_ = true;
    sayUnmarked();
  }
  if (error == 0) error = fd.close();
  fault = error == 0 ? swapIn(temp, found.hash) : "writing " + temp + ": " + systemError(error);
  if (!fault.empty()) {
    ::unlink(temp.c_str());
    return fault;
  }
  // The file holds the text now, even when the folder cannot be flushed.
  hash_ = mark.hash;
  // Until then a power loss could bring the list before back.
  error = syncFolder(path_);
  if (error != 0) return "flushing the folder of " + path_ + ": " + systemError(error);
  return "";
}

// Copies are written whole under one name and moved to theirs only once
// they are on disk, so that no name of a copy holds one cut short. That
// one name serves all: copies are made one at a time (see the header).
std::string BanFile::keepCopy(const std::string& base, std::string_view text, std::string& fault,
                              const char* tempSuffix) const {
  const std::string temp = path_ + (tempSuffix ? tempSuffix : kCopySuffix);
  ::unlink(temp.c_str());
  platform::FileDescriptor fd(createNewFile(temp));
  int error = fd.get() < 0 ? errno : writeAndSync(fd.get(), text);
  if (fd.get() >= 0) {
    if (error == 0) error = fd.close();
    if (error != 0) ::unlink(temp.c_str());
  }
  if (error != 0) {
    fault = "it could not be kept as " + base + ": " + systemError(error);
    return "";
  }
  std::string name;
  try {
    name = moveUnderFreeName(temp, base, fault);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  if (name.empty()) {
    ::unlink(temp.c_str());
    return "";
  }
  error = syncFolder(path_);
  if (error != 0) {
    // It might not outlast a power loss: not kept.
    ::unlink(name.c_str());
    fault = "it could not be kept as " + name + ": flushing its folder: " + systemError(error);
    return "";
  }
  return name;
}

void BanFile::removeLeftoverCopy() const { ::unlink((path_ + kCopySuffix).c_str()); }

std::string BanFile::keepBackup(std::string_view text, bool& keptBefore, std::string& fault) const {
  // A copy kept before serves wherever it is among the names (an owner may
  // have removed one before it): restarts over the same file add none, and
  // need no free name.
  const std::string base = path_ + ".bak";
  std::string name;
  for (int n = 1; n <= kKeepingNames; ++n) {
    keepingName(base, n, name);
    if (holdsText(name, text)) {
      keptBefore = true;
      return name;
    }
  }
  keptBefore = false;
  return keepCopy(base, text, fault);
}

std::string BanFile::keepUnsaved(std::string_view text, std::string& fault) const {
  return keepCopy(path_ + kUnsavedInfix + timeStamp(), text, fault, kUnsavedCopySuffix);
}

std::vector<BanFile::KeptList> BanFile::keptUnsaved() const {
  namespace fs = std::filesystem;
  const fs::path path(path_);
  const fs::path folder = path.parent_path();
  const std::string prefix = path.filename().string() + kUnsavedInfix;
  std::error_code error;
  const fs::file_time_type written = fs::last_write_time(path, error);
  const bool noFile = static_cast<bool>(error);
  std::vector<KeptList> kept;
  // Listed with readdir: the standard library's directory iterator cannot
  // report memory running out as it opens a folder, and ends the process.
  const fs::path where = folder.empty() ? fs::path(".") : folder;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(where.c_str()), ::closedir);
  if (!listing) return kept;  // a folder that cannot be listed: none known
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name.substr(0, prefix.size()) != prefix) continue;
    const fs::path keptPath = folder / name;
    std::error_code timeError;
    const fs::file_time_type keptAt = fs::last_write_time(keptPath, timeError);
    KeptList::Age age = KeptList::kNoFile;
    if (!noFile) {
      // A kept list whose time cannot be read is taken for the newer: the
      // warning then errs towards keeping its bans.
      age = timeError || keptAt > written ? KeptList::kNewer : KeptList::kNotNewer;
    }
    kept.push_back({keptPath.string(), age});
  }
  std::sort(kept.begin(), kept.end(), [](const KeptList& a, const KeptList& b) { return a.name < b.name; });
  return kept;
}
