/*
 * Keeps two records that tell the server's own saves of the ban file: an extended-attribute mark
 * "<sequence> <hash>" on the file, read by readMark, and a notes file beside it made of fixed
 * 64-byte slots. SaveNotes::read replaces slots_ with what the file holds, and note writes one
 * slot in memory and then at that slot's byte offset, leaving the other slots untouched. The
 * lookups noted, isNoted and highest work on slots_ alone. Both formats are parsed strictly: a
 * text is taken only when formatting the parsed numbers gives it back byte for byte.
 */
#include "server/save_notes.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "platform/file_descriptor.h"
#include "platform/small_file.h"

// Inline: the state of a hash over a file lives on the stack, so hashing
// needs no memory.
#define XXH_INLINE_ALL
#include <xxhash.h>

// XXH3 with the default seed, so this value equals fileHash over the same bytes.
uint64_t textHash(std::string_view text) { return XXH3_64bits(text.data(), text.size()); }

std::optional<uint64_t> fileHash(int fd) {
  XXH3_state_t state;
  if (XXH3_64bits_reset(&state) == XXH_ERROR) return std::nullopt;
  char chunk[65536];
  // pread by offset leaves the descriptor's file position unused and unmoved; an interrupted read
  // retries at the same offset, and a read of 0 ends the file and gives the digest.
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

size_t formatMark(char (&text)[kMarkRoom], const SaveMark& mark) {
  // Sequence 7 with hash 0xab gives "7 00000000000000ab". The longest mark is 37 bytes, which fits
  // kMarkRoom. A negative snprintf result becomes length 0.
  const int n = std::snprintf(text, sizeof text, "%" PRIu64 " %016" PRIx64, mark.sequence, mark.hash);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

namespace {

// The mark `text` holds: only one written as formatMark writes it.
std::optional<SaveMark> parseMark(std::string_view text) {
  SaveMark mark;
  const char* const end = text.data() + text.size();
  const auto sequence = std::from_chars(text.data(), end, mark.sequence);
  if (sequence.ec != std::errc() || sequence.ptr == end || *sequence.ptr != ' ') return std::nullopt;
  const auto hash = std::from_chars(sequence.ptr + 1, end, mark.hash, 16);
  if (hash.ec != std::errc() || hash.ptr != end) return std::nullopt;
  char canonical[kMarkRoom];
  // from_chars accepts "07", uppercase hex or fewer than 16 hex digits, so comparing with the
  // canonical text is what refuses them.
  if (std::string_view(canonical, formatMark(canonical, mark)) != text) return std::nullopt;
  return mark;
}

// A note's line, padded to kSaveNoteBytes with spaces before its newline.
void formatNote(char (&line)[kSaveNoteBytes], const SaveMark& mark, const std::optional<uint64_t>& base) {
  std::memset(line, ' ', sizeof line);
  char text[kSaveNoteBytes];
  // The longest note is 20 + 1 + 16 + 1 + 16 = 54 bytes, but the copy is still capped at 63 bytes
  // so the last byte stays the newline.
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
  // The last space splits the mark from the base. mark is set only on success, but base is cleared
  // before the base text is checked.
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

}  // namespace

std::optional<SaveMark> readMark(int fd, const std::string& path) {
  char text[kMarkRoom];
  const ssize_t n = fd >= 0 ? ::fgetxattr(fd, kSaveMarkAttribute, text, sizeof text)
                            : ::getxattr(path.c_str(), kSaveMarkAttribute, text, sizeof text);
  // A non-negative fd takes precedence; otherwise the path is read, and getxattr follows a
  // symbolic link there.
  if (n <= 0) return std::nullopt;  // none, a file system without marks, or too long to be one
  return parseMark(std::string_view(text, static_cast<size_t>(n)));
}

bool keepsNoAttributes(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

namespace {

// Whether a slot holds no note: never written (a hole, read as zeros), or a
// blank line.
bool emptySlot(std::string_view line) {
  // A slot beyond the file's written end reads as zeros, not as space padding.
  if (line.find_first_not_of('\0') == std::string_view::npos) return true;
  return line.back() == '\n' && line.substr(0, line.size() - 1).find_first_not_of(' ') == std::string_view::npos;
}

// Opens the notes' file to write a note (made when there is none).
int openNotes(const char* path, int flags) {
  // O_NOFOLLOW refuses a symbolic link as the notes' file, and O_NONBLOCK keeps an open of a FIFO
  // from hanging. The 0644 mode applies only when O_CREAT makes the file.
  return ::open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0644);
}

}  // namespace

bool SaveNotes::read(std::string& fault) {
  using platform::SmallFile;
  slots_ = {};
  fault.clear();
  const SmallFile file = platform::readSmallFile(path_, kSavesNoted * kSaveNoteBytes);
  // slots_ was cleared above, so a failed read leaves nothing known. A missing file counts as
  // success with no fault.
  if (file.status != SmallFile::kRead) {
    if (file.status != SmallFile::kMissing) fault = file.fault;
    return file.status == SmallFile::kMissing;
  }
  for (size_t slot = 0; (slot + 1) * kSaveNoteBytes <= file.text.size(); ++slot) {
    const std::string_view line = std::string_view(file.text).substr(slot * kSaveNoteBytes, kSaveNoteBytes);
    SaveMark mark;
    std::optional<uint64_t> base;
    // A note counts only in the slot of its number modulo kSavesNoted: save 13 belongs in slot 5,
    // and found in another slot it is a fault. Only the first fault is kept, and later slots are
    // still read.
    if (parseNote(line, mark, base) && mark.sequence % kSavesNoted == slot) {
      slots_[slot] = SaveNote{mark.sequence, mark.hash, base};
    } else if (!emptySlot(line) && fault.empty()) {
      fault = "it holds text that is not a note, from byte " + std::to_string(slot * kSaveNoteBytes);
    }
  }
  if (file.text.size() % kSaveNoteBytes != 0 && fault.empty()) fault = "it ends part-way through a note";
  return true;
}

int SaveNotes::note(const SaveNote& note, bool flush) noexcept {
  const size_t slot = note.sequence % kSavesNoted;
  // Memory is updated before the file, so lookups see the note even when the write fails.
  slots_[slot] = note;
  char line[kSaveNoteBytes];
  formatNote(line, SaveMark{note.sequence, note.hash}, note.base);
  platform::FileDescriptor fd(openNotes(path_.c_str(), O_CREAT));
  if (fd.get() < 0) return errno;  // the marks alone know the saves then
  for (size_t done = 0; done < sizeof line;) {
    // Only this slot's 64 bytes are written, and short writes are looped over; save 13 lands at
    // byte 320.
    const off_t at = static_cast<off_t>(slot * kSaveNoteBytes + done);
    const ssize_t n = ::pwrite(fd.get(), line + done, sizeof line - done, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return ENOSPC;  // a write that takes nothing: a full device
    done += static_cast<size_t>(n);
  }
  if (flush && ::fsync(fd.get()) != 0) return errno;
  return 0;
}

int SaveNotes::openable() const {
  platform::FileDescriptor fd(openNotes(path_.c_str(), 0));
  // A file that does not exist yet counts as openable.
  return fd.get() >= 0 || errno == ENOENT ? 0 : errno;
}

const SaveNote* SaveNotes::noted(uint64_t hash) const {
  const SaveNote* found = nullptr;
  for (const auto& note : slots_)
    if (note && note->hash == hash && (!found || note->sequence > found->sequence)) found = &*note;
  return found;
}

bool SaveNotes::isNoted(uint64_t sequence, uint64_t hash) const {
  const auto& note = slotOf(sequence);
  // The slot may hold another save of the same residue, such as 17 when 9 is asked for, so both
  // number and hash must match.
  return note && note->sequence == sequence && note->hash == hash;
}

uint64_t SaveNotes::highest() const {
  uint64_t highest = 0;
  for (const auto& note : slots_)
    if (note) highest = std::max(highest, note->sequence);
  return highest;
}
