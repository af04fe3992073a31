#pragma once
// Whether a file holds one whole JSON value, told without keeping the file
// in memory: a file left by a write cut short may be as large as the list
// it was to hold.

// What reading a file for its first JSON value found.
enum class JsonValueRead {
  kWhole,     // the first value ends (what follows it is not looked at)
  kNotWhole,  // the text ends before it does, or is not JSON
  kUnread,    // a read failed or memory ran short: nothing is known
};

// Reads the file open as `fd` from where it stands, a chunk at a time and
// keeping none of it, until its first JSON value ends.
JsonValueRead readFirstJsonValue(int fd) noexcept;
