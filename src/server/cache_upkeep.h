#pragma once
// The content cache's files that a newcomer downloads (the public
// config.xml, the packed addons, addons.xml and data.bin), kept in their
// place while the server runs: an owner may remove them (`rm -rf cache`, an
// `rsync --delete` of the server folder from a copy without the generated
// cache). The main thread looks before it hands out a download token, so a
// newcomer finds them whole, and at the tick after the download server found
// nothing at a requested path. What is missing is said once, in one line that
// names it, and made again; what cannot be made is said once (which file and
// why) and tried again every kRetryMs until it can be. The Server's steps
// that do it are in cache_upkeep.cpp.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CacheUpkeep {
  static constexpr int64_t kRetryMs = 1000;

  enum class Kind : uint8_t { kPublicConfig, kAddon, kManifest, kArchive };
  struct File {
    std::string path;
    Kind kind = Kind::kArchive;
    size_t addon = 0;        // kAddon: its entry in Server::addons
    bool missing = false;    // at the last look
    bool lost = false;       // to be made again (found missing and said)
    bool faultTold = false;  // making it again failed, and that was said
  };

  // Empty until the start has built the cache: nothing is kept before.
  std::vector<File> files;
  // The paths a client asks for them by ("/data.bin"), in order; set
  // before the download server starts and not changed after, as its
  // threads read them.
  std::vector<std::string> requestPaths;
  // An addon was packed again with other bytes than the manifest lists
  // (its resource changed since the manifest was made): the manifest is
  // written again, though it is in place.
  bool manifestStale = false;
  // A file could not be made: the next try is due at this moment (nowMs64).
  bool retrying = false;
  uint64_t retryAtMs = 0;
  // The download server found nothing at one of requestPaths; set on its
  // threads, taken by the main thread.
  std::atomic<bool> missed{false};
};

// Whether nothing is at `path` (it, or a folder on its way, is gone).
bool cacheFileMissing(const std::string& path);
// The line that says which of the cache's files at `paths` are gone: each
// named by the highest folder gone on its way, else by itself
// ("cache/ was removed; it is made again").
std::string cacheRemovalLine(const std::vector<std::string>& paths);
