#pragma once
// The ban file's text as it was first made: a JSON document of the whole
// list, printed by the JSON library. The writer that makes the text straight
// from the bans is held to it byte for byte.
#include <string>
#include <type_traits>
#include <variant>

#include <nlohmann/json.hpp>

#include "server/ban_json.h"

inline nlohmann::json referenceBanJson(const Ban& ban) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& field : kBanTextFields) {
    if (!(ban.*field.member).empty()) j[field.name] = textToFile(ban.*field.member);
  }
  if (ban.timestamp != 0) j["timestamp"] = ban.timestamp;
  if (!ban.meta.empty()) {
    nlohmann::json meta = nlohmann::json::object();
    for (const auto& [key, value] : ban.meta) {
      std::visit(
          [&meta, fileKey = textToFile(key)](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, float>) meta[fileKey] = static_cast<double>(v);
            else if constexpr (std::is_same_v<T, std::string>) meta[fileKey] = textToFile(v);
            else meta[fileKey] = v;
          },
          value);
    }
    j["meta"] = std::move(meta);
  }
  return j;
}

template <class Bans>
std::string referenceBanFileText(const Bans& bans) {
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& ban : bans) doc.push_back(referenceBanJson(banOf(ban)));
  return doc.dump(4, ' ', false, nlohmann::json::error_handler_t::strict);
}
