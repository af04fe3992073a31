#pragma once
// The scripts and native modules named by the configuration, in the order they
// are listed there. The configuration reader fills the script host's lists;
// the host loads them and the content cache hands the client ones out.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

inline constexpr int32_t kSideClient = 0;
inline constexpr int32_t kSideServer = 1;
inline constexpr int32_t kSideShared = 2;  // scripts only: listed on both sides

// One <module> entry.
struct ModuleRecord {
  bool required = true;
  std::string md5;  // expected checksum; lower case for server modules, as written for client ones
  int32_t side = kSideClient;
  std::string path;  // document directory + src, backslashes turned into "/"

  ModuleRecord() = default;
  ModuleRecord(std::string path, int32_t side) : side(side), path(std::move(path)) {}
};

// One <script> entry. The compiled script and the unload/reload callbacks
// join these fields with the script host that loads them.
struct ScriptRecord {
  bool reload = false;  // may be reloaded while the server runs
  int32_t side = kSideClient;
  std::string path;         // document directory + src, backslashes turned into "/"
  uint32_t nextReload = 0;  // monotonic ms before which a further change is ignored

  ScriptRecord() = default;
  ScriptRecord(std::string path, int32_t side) : side(side), path(std::move(path)) {}
};

using ScriptIndex = std::unordered_map<std::string, size_t>;  // path -> position in its list

// Appends the record unless the index already holds its path; true when appended.
bool appendScript(std::vector<ScriptRecord>& list, ScriptIndex& index, const ScriptRecord& record);
