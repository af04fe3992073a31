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
  // Numbers a ban cannot hold as written (read as the nearest one it can),
  // each saying which ban and field, what it holds and what it is read as.
  std::vector<std::string> unkept;
};

// Reads the text of a ban file. May throw std::bad_alloc.
BanFileContents parseBanFile(const std::string& text);
