#pragma once
// The ban file's form: bans as JSON objects (texts that are not UTF-8 kept
// byte for byte by escaping), and the file's text read back into bans.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/ban.h"

// The form a text takes in the file: valid UTF-8 as it is, every other byte
// (and '%') as "%HH".
std::string textToFile(std::string_view text);

inline const Ban& banOf(const Ban& ban) { return ban; }
template <class Id>
const Ban& banOf(const std::pair<const Id, Ban>& entry) {
  return entry.second;
}

// Where the file's text goes: first only counted, then written into room
// made once for all of it, so a large list's text is never copied as it grows.
class BanTextOut {
 public:
  BanTextOut() = default;
  explicit BanTextOut(std::string& text) : text_(&text) {}
  void put(std::string_view s) {
    if (text_) text_->append(s);
    else size_ += s.size();
  }
  size_t size() const { return size_; }

 private:
  std::string* text_ = nullptr;
  size_t size_ = 0;
};

// One ban as the file has it, as an element of the list (indented, no comma).
void putBanText(const Ban& ban, BanTextOut& out);

// The file's text of the bans `forEach(put)` passes to put(const Ban&), in
// order: an indented JSON array of objects whose keys and meta keys come in
// byte order. Made straight from the bans, with no document in between: the
// text is the one large allocation (meta keys that are escaped take a small
// sort of their own); running out of memory throws std::bad_alloc from
// ordinary code and leaves nothing behind.
template <class ForEach>
std::string banFileTextOf(const ForEach& forEach) {
  auto write = [&forEach](BanTextOut& out) {
    bool first = true;
    forEach([&out, &first](const Ban& ban) {
      out.put(first ? "[\n" : ",\n");
      first = false;
      putBanText(ban, out);
    });
    out.put(first ? "[]" : "\n]");
  };
  BanTextOut counted;
  write(counted);
  std::string text;
  text.reserve(counted.size());
  BanTextOut out(text);
  write(out);
  return text;
}

// The file's text of `bans` (bans, or bans by their ids), in order.
template <class Bans>
std::string banFileText(const Bans& bans) {
  return banFileTextOf([&bans](const auto& put) {
    for (const auto& ban : bans) put(banOf(ban));
  });
}

// What the text of a ban file holds.
struct BanFileContents {
  enum Status { kRead, kUnparsable, kWrongShape };
  Status status = kRead;
  // Every ban read, in order; with kWrongShape those before the wrong element.
  std::vector<Ban> bans;
  // kUnparsable: the JSON library's description; kWrongShape: the fault.
  std::string fault;
  // The first value is the list; text after it (other than white space) is
  // not read. Where it starts, 1-based, when there is any.
  size_t trailingLine = 0, trailingColumn = 0;
  // What the bans cannot keep as written, each saying which ban and what,
  // and what it is read as: the labels of a list written as an object, keys
  // that are not a ban's, meta values of other kinds, keys written again or
  // meta keys that decode to one already read (left out), numbers out of a
  // ban's range (read as the nearest it can hold). The next save writes the bans without them. The first
  // kUnkeptNamedAtMost are worded; `unkeptMore` counts the rest.
  std::vector<std::string> unkept;
  size_t unkeptMore = 0;
};
inline constexpr size_t kUnkeptNamedAtMost = 10;

// Reads the text of a ban file. May throw std::bad_alloc.
BanFileContents parseBanFile(const std::string& text);
