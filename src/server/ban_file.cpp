#include "server/ban_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include "foundation/logger.h"
#include "platform/file_descriptor.h"
#include "platform/small_file.h"
#include "server/ban_file_steps.h"

namespace {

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

}  // namespace

void BanFile::warnKept(const std::string& kept) const {
  log_.warn("Bans file ", path_, " was changed outside the server; the changed file is kept as ", kept,
            "; its bans were not applied (the list is read only at start: edit the file while the server is stopped)");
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
  if (const int noteError = notes_.note({mark.sequence, mark.hash, found.hash}, unmarkable_)) {
    try {
      sayNotesUnusable("written", systemError(noteError));
    } catch (...) {
      // No memory for the line: the save goes on, and a later one says it.
    }
  } else if (notesRead_) {
    // Read and written: usable again, so a later failure is said again.
    saidNotesUnusable_ = false;
  }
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
  // Restarts over the same file add no copy, and need no free name.
  const std::string base = path_ + ".bak";
  std::string name = findKeptBefore(base, [text](const std::string& kept) { return holdsText(kept, text); });
  keptBefore = !name.empty();
  return keptBefore ? name : keepCopy(base, text, fault);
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
