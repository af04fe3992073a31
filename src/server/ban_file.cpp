#include "server/ban_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "foundation/logger.h"
#include "platform/file_descriptor.h"
#include "server/whole_json.h"

namespace {

constexpr const char* kUnsavedInfix = ".unsaved-";
constexpr const char* kCutShortSuffix = ".cut-short";

size_t textHash(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::string systemError(int error) { return std::generic_category().message(error); }

// A new file at `path`: never one that exists, never through a symbolic link.
int createNewFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// Writes all of `text` and flushes it to disk: 0 or the error.
int writeAndSync(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return ::fsync(fd) == 0 ? 0 : errno;
}

// Makes a new file at `path` holding `text`: 0 or the error (EEXIST when
// the name is taken).
int writeNewFile(const std::string& path, std::string_view text) {
  platform::FileDescriptor fd(createNewFile(path));
  if (fd.get() < 0) return errno;
  int error = writeAndSync(fd.get(), text);
  if (error == 0) error = fd.close();
  if (error != 0) ::unlink(path.c_str());
  return error;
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

// "YYYYMMDD-HHMMSS" of the current time (UTC), for the names of kept files.
std::string timeStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  char stamp[32] = "unknown-time";
  if (now != static_cast<std::time_t>(-1) && ::gmtime_r(&now, &utc)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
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

// Whether the regular file at `temp` (`seen` by lstat) is a save of the
// server's cut short (a kill or a power loss while it was written): one that
// does not hold a whole JSON value, as no save does before it is finished.
// Read a chunk at a time: it may be as large as the list. One that cannot be
// read, or is another file by the time it is read, is not taken for one.
bool isSaveCutShort(const std::string& temp, const struct stat& seen) {
  auto same = [&seen](const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino;
  };
  platform::FileDescriptor fd(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !same(st)) return false;
  if (readFirstJsonValue(fd.get()) != JsonValueRead::kNotWhole) return false;
  // Still the file read: it is the one moved next.
  return ::lstat(temp.c_str(), &st) == 0 && same(st);
}

// An owner's file goes to "<path>.changed-YYYYMMDD-HHMMSS" (UTC).
template <class Place>
std::string keepAsChangedFile(const std::string& path, Place place, std::string& fault) {
  return keepUnderFreeName(path + ".changed-" + timeStamp(), place, fault);
}

}  // namespace

void BanFile::warnKept(const std::string& kept) const {
  log_.warn("Bans file ", path_, " was changed outside the server; the changed file is kept as ", kept,
            "; its bans were not applied (the list is read only at start: edit the file while the server is stopped)");
}

// Before a save replaces the file: what the file holds now (a hash; empty
// when there is none), having kept it beside the file when it was not
// read or written here. False, with `fault`, when a changed file can be neither read nor
// kept: nothing may be written then.
bool BanFile::keepChangedFile(std::optional<size_t>& found, std::string& fault) const {
  const std::string& path = path_;
  const FileText now = readFileText(path);
  found.reset();
  if (now.status == FileText::kMissing) return true;
  if (now.status != FileText::kRead) {
    fault = path + " cannot be read to keep it (" + now.fault + ")";
    return false;
  }
  found = textHash(now.text);
  if (hash_ == found) return true;
  std::string keepFault;
  const std::string kept =
      keepAsChangedFile(path, [&now](const std::string& name) { return writeNewFile(name, now.text); }, keepFault);
  if (kept.empty()) {
    fault = "it was changed outside the server and " + keepFault;
    return false;
  }
  warnKept(kept);
  return true;
}

// Creates "<path>.tmp" afresh. A symbolic link left there is removed, never
// written through; a save cut short left there is kept as
// "<path>.cut-short", replacing an earlier one, so that crashes pile up no
// copies (the file holds the last whole save); any other file left there
// (perhaps an owner's edit) is kept as one; anything else is in the way. The
// descriptor, or -1 with `fault`.
int BanFile::createTempFile(const std::string& temp, std::string& fault) const {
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
    if (isSaveCutShort(temp, st)) {
      const std::string cutShort = path_ + kCutShortSuffix;
      if (std::rename(temp.c_str(), cutShort.c_str()) != 0) {
        const int error = errno;
        if (error == ENOENT) continue;  // gone meanwhile
        fault =
            "a leftover " + temp + " is in the way: it could not be kept as " + cutShort + ": " + systemError(error);
        return -1;
      }
      log_.warn("A leftover ", temp, " is a save cut short (the server stopped while writing it), ",
                "not an owner's edit: it is kept as ", cutShort, ", in place of any kept there before");
      continue;
    }
    std::string keepFault;
    const std::string kept = keepAsChangedFile(
        path_, [&temp](const std::string& name) { return moveWithoutReplacing(temp, name); }, keepFault);
    if (kept.empty()) {
      fault = "a leftover " + temp + " is in the way: " + keepFault;
      return -1;
    }
    log_.warn("A leftover ", temp, " was kept as ", kept);
  }
  fault = temp + " keeps coming back";
  return -1;
}

// After the exchange `temp` holds what the file held at that moment: the
// file the pre-check saw (`expected`, a hash) goes; anything else was put
// there meanwhile (an owner's edit) and is kept.
void BanFile::settleDisplacedFile(const std::string& temp, const std::optional<size_t>& expected) const {
  const FileText out = readFileText(temp);
  if (out.status == FileText::kMissing) return;
  if (out.status == FileText::kRead && expected && textHash(out.text) == *expected) {
    ::unlink(temp.c_str());
    return;
  }
  std::string fault;
  const std::string kept = keepAsChangedFile(
      path_, [&temp](const std::string& name) { return moveWithoutReplacing(temp, name); }, fault);
  if (kept.empty()) {
    // The next save keeps it, as any file left at that name.
    log_.error("Bans file ", path_, " was changed outside the server and ", fault, "; it is left as ",
                     temp);
    return;
  }
  warnKept(kept);
}

// Puts the written temporary file in place of the file: "" or the
// fault. Exchanged, so that a file put there after the pre-check comes out
// and is kept rather than replaced unseen.
std::string BanFile::swapIn(const std::string& temp, const std::optional<size_t>& expected) {
  const std::string& path = path_;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!exchange_) {
      if (std::rename(temp.c_str(), path.c_str()) == 0) return "";
      return "replacing " + path + ": " + systemError(errno);
    }
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
      settleDisplacedFile(temp, expected);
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

  // An owner's edit made while the server runs is kept, never lost.
  std::optional<size_t> expected;
  std::string fault;
  if (!keepChangedFile(expected, fault)) return fault;

  // Written beside the file and swapped in: a crash or a full disk leaves
  // the old file, never a truncated one.
  const std::string temp = path_ + ".tmp";
  platform::FileDescriptor fd(createTempFile(temp, fault));
  if (fd.get() < 0) return fault;
  int error = writeAndSync(fd.get(), text);
  if (error == 0) error = fd.close();
  fault = error == 0 ? swapIn(temp, expected) : "writing " + temp + ": " + systemError(error);
  if (!fault.empty()) {
    ::unlink(temp.c_str());
    return fault;
  }
  hash_ = textHash(text);
  return "";
}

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
  return keepUnderFreeName(base, [text](const std::string& name) { return writeNewFile(name, text); }, fault);
}

std::string BanFile::keepUnsaved(std::string_view text, std::string& fault) const {
  return keepUnderFreeName(
      path_ + kUnsavedInfix + timeStamp(), [text](const std::string& name) { return writeNewFile(name, text); }, fault);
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
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::error_code timeError;
    const fs::file_time_type keptAt = fs::last_write_time(it->path(), timeError);
    KeptList::Age age = KeptList::kNoFile;
    if (!noFile) {
      // A kept list whose time cannot be read is taken for the newer: the
      // warning then errs towards keeping its bans.
      age = timeError || keptAt > written ? KeptList::kNewer : KeptList::kNotNewer;
    }
    kept.push_back({(folder / name).string(), age});
  }
  std::sort(kept.begin(), kept.end(), [](const KeptList& a, const KeptList& b) { return a.name < b.name; });
  return kept;
}
