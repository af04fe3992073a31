#pragma once
// The ban file's form: bans as JSON objects (texts that are not UTF-8 kept
// byte for byte by escaping), and the file's text read back into bans.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/ban.h"

nlohmann::json banToJson(const Ban& ban);

inline const Ban& banOf(const Ban& ban) { return ban; }
template <class Id>
const Ban& banOf(const std::pair<const Id, Ban>& entry) {
  return entry.second;
}

// The file's text of `bans` (bans, or bans by their ids), in order. Every
// text is valid UTF-8 by now; strict, so that a slip shows as a failed save.
template <class Bans>
std::string banFileText(const Bans& bans) {
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& ban : bans) doc.push_back(banToJson(banOf(ban)));
  return doc.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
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
