#pragma once
// The steps on disk that the save of the ban file and the settling of what a
// crash left beside it share: making a new file, moving one without replacing
// another, the names files are kept under, flushing their folder.
#include <cerrno>
#include <ctime>
#include <string>

// The names beside the ban file "<path>": a save is written to
// "<path>.tmp", a copy to "<path>.copy.tmp"; a list a stop keeps is copied
// through a name of its own (unlike the other copies, what it copies is
// gone once the process is) to "<path>.unsaved-YYYYMMDD-HHMMSS". What a
// crash left there is kept under the others.
inline constexpr const char* kTempSuffix = ".tmp";
inline constexpr const char* kCopySuffix = ".copy.tmp";
inline constexpr const char* kUnsavedInfix = ".unsaved-";
inline constexpr const char* kUnsavedCopySuffix = ".unsaved.tmp";
inline constexpr const char* kUnsavedCutShortSuffix = ".unsaved.cut-short";
inline constexpr const char* kCutShortSuffix = ".cut-short";
inline constexpr const char* kUnfinishedSuffix = ".unfinished";
inline constexpr const char* kUnmarkedSuffix = ".unmarked";

// The system's reason for `error` (an errno value).
std::string systemError(int error);

// A new file at `path`: never one that exists, never through a symbolic link.
int createNewFile(const std::string& path);

// Flushes the folder holding `path`, so that a rename or a new name in it
// outlasts a power loss: 0 or the error. A file system that cannot flush a
// folder counts as having done it. Needs no memory: it follows a rename
// whose outcome must be told.
int syncFolder(const std::string& path) noexcept;

// Renames `from` to `to` unless something is there already: 0 or the error
// (EEXIST when the name is taken).
int moveWithoutReplacing(const std::string& from, const std::string& to);

// "YYYYMMDD-HHMMSS" of `when` (UTC; the current time when not given), for
// the names of kept files.
std::string timeStamp(std::time_t when = std::time(nullptr));

// The names something is kept under: `base`, "<base>-2", ... up to this.
inline constexpr int kKeepingNames = 1000;

// The n-th of those names, from 1, into `name` (its room used again).
void keepingName(const std::string& base, int n, std::string& name);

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

// The first of the names something is kept under at `base` whose file
// `holds(name)` what is to be kept (a copy kept before serves wherever it
// is among them: an owner may have removed one before it), or "".
template <class Holds>
std::string findKeptBefore(const std::string& base, Holds holds) {
  std::string name;
  for (int n = 1; n <= kKeepingNames; ++n) {
    keepingName(base, n, name);
    if (holds(name)) return name;
  }
  return "";
}

// Moves `from` to the first free name of `base`: the name, or "" with `fault`.
std::string moveUnderFreeName(const std::string& from, const std::string& base, std::string& fault);

// The name an owner's file replaced at `path` is kept under (the first free
// one of it): "<path>.changed-YYYYMMDD-HHMMSS" (UTC).
std::string changedFileName(const std::string& path);
