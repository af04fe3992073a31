#pragma once
// Reading a small file that the owner names (a key, a list) whole, without
// ever waiting: only a regular file of bounded size is read. A named pipe
// would hold the reader until a writer came, a device like /dev/zero never
// ends, a folder cannot be read at all.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// What reading found: the bytes, no file, a file that could not be opened,
// or one refused (not a regular file, too large, a read error).
struct SmallFile {
  enum Status { kRead, kMissing, kUnopened, kRefused };
  Status status = kMissing;
  std::string text;   // kRead
  std::string fault;  // why, for the others: the system's reason or "it is a folder", ...
};

// Reads `path` whole when it is a regular file of at most `maxBytes`. The
// open does not block, so a named pipe without a writer is refused at once.
SmallFile readSmallFile(const std::string& path, uint64_t maxBytes);

// Writes all of `bytes` to `fd`: 0, or the system's reason (an errno value)
// for the write that failed; a write that takes nothing is a full device.
int writeAll(int fd, std::string_view bytes);

// Puts `bytes` at `path` whole or not at all: they are written to
// "<path>.tmp", each write and the close checked, and that file is renamed
// over `path` only when all went well. 0, or the system's reason (an errno
// value) for the first step that failed; `path` is then as it was and the
// temporary file is gone. A full disk is said by the writes of a buffered
// file only at its close, so nothing here is left to a close unchecked.
int replaceFile(const std::string& path, std::string_view bytes);

// What a path that is not a regular file is ("a folder", "a named pipe", ...),
// from its stat mode, for messages.
std::string kindOfFile(unsigned mode);

// "1 GiB", "4 KiB", "100 bytes": a size as messages give it.
std::string sizeText(uint64_t bytes);

}  // namespace platform
