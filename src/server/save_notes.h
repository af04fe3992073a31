#pragma once
// How a save of the ban file is known as the server's own: the mark on its
// file and its note beside it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The extended attribute each save marks its file with as the server's own:
// "<sequence> <hash>", the save's number (one more than that of the file it
// replaces, or of this process's last save) and the XXH3 64-bit hash of the
// text in 16 lowercase hex digits. A mark whose hash is not that of the
// file's text marks nothing: the file was changed since.
inline constexpr const char* kSaveMarkAttribute = "user.harrowmere.save";

// Beside the file, "<path>.marks" notes the last kSavesNoted saves, each
// before its file is written: a line of kSaveNoteBytes (spaces before its
// newline) in the slot of its number modulo kSavesNoted, "<sequence> <hash>
// <base>", base being the hash of the file the save was made to replace
// ("-" when there was none). A plain file, it outlasts a file system or a
// copy that keeps no attributes, and tells which of two saves is the later
// and from which list a save was made.
inline constexpr const char* kSaveNotesSuffix = ".marks";
inline constexpr size_t kSavesNoted = 8;
inline constexpr size_t kSaveNoteBytes = 64;

// The hash of a text, stable from build to build: marks keep it on disk.
uint64_t textHash(std::string_view text);
// The hash of the whole file open as `fd`, read a chunk at a time from its
// start; empty when it cannot be read. Needs no memory.
std::optional<uint64_t> fileHash(int fd);

// A save's mark (kSaveMarkAttribute), as numbers.
struct SaveMark {
  uint64_t sequence = 0, hash = 0;
};
// The longest mark's text: 20 digits, a space, 16 hex digits.
inline constexpr size_t kMarkRoom = 48;
// The mark's text, as the attribute holds it, into `text`: its length.
size_t formatMark(char (&text)[kMarkRoom], const SaveMark& mark);
// The mark of the file open as `fd`, or at `path` (followed) without one:
// only one written as formatMark writes it.
std::optional<SaveMark> readMark(int fd, const std::string& path = {});
// Whether a failed attribute call meant that the file system keeps none.
bool keepsNoAttributes(int error);

// One save as its note has it.
struct SaveNote {
  uint64_t sequence = 0, hash = 0;
  std::optional<uint64_t> base;
};

// The notes of the saves of the ban file at a path, as last read or written
// here.
class SaveNotes {
 public:
  explicit SaveNotes(std::string path) : path_(std::move(path)) {}

  // Reads the notes from their file: the notes it holds replace those known.
  // True when it could be read (or there is none); `fault` says why it could
  // not be read, or not all of it (a slot holding what is no note, a note
  // cut short), and is empty otherwise.
  bool read(std::string& fault);
  // Notes `note` in its slot, in memory and in the file; flushed when
  // `flush` (the notes are all that knows the save). 0, or the error that
  // kept it from the file. Needs no memory.
  int note(const SaveNote& note, bool flush) noexcept;
  // Whether the file, when there is one, can be opened to be written: 0,
  // or the error.
  int openable() const;

  // The latest note of a save of the text of hash `hash`, or null.
  const SaveNote* noted(uint64_t hash) const;
  // Whether the save of number `sequence` and hash `hash` is noted.
  bool isNoted(uint64_t sequence, uint64_t hash) const;
  // The note in the slot of save `sequence` (which may be another save's).
  const std::optional<SaveNote>& slotOf(uint64_t sequence) const { return slots_[sequence % kSavesNoted]; }
  // The notes there are, in slot order.
  const std::array<std::optional<SaveNote>, kSavesNoted>& all() const { return slots_; }
  // The highest save number noted; 0 for none.
  uint64_t highest() const;

 private:
  std::string path_;  // the notes' file
  std::array<std::optional<SaveNote>, kSavesNoted> slots_;
};
