#include "server/cache_upkeep.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <utility>

#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "platform/clock.h"
#include "server/server.h"

namespace {

bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The highest folder on the way to `path` that is gone (with its "/"), or
// `path` itself.
std::string removedName(const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string folder = path.substr(0, slash);
    if (!folder.empty() && !isFolder(folder)) return folder + "/";
  }
  return path;
}

}  // namespace

bool cacheFileMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::string cacheRemovalLine(const std::vector<std::string>& paths) {
  std::vector<std::string> names;
  for (const std::string& path : paths) {
    std::string name = removedName(path);
    bool named = false;
    for (const std::string& before : names) named = named || before == name;
    if (!named) names.push_back(std::move(name));
  }
  std::string line;
  for (const std::string& name : names) line += (line.empty() ? "" : ", ") + name;
  return line + (names.size() == 1 ? " was removed; it is made again" : " were removed; they are made again");
}

void Server::keepCacheFiles() {
  using Kind = CacheUpkeep::Kind;
  // The manifest and the archive last, in this order (lookAfterCache).
  std::vector<CacheUpkeep::File> files;
  files.push_back({publicConfigPath, Kind::kPublicConfig});
  for (size_t i = 0; i < addons.size(); ++i) files.push_back({cacheAddonsDir + addons[i].src, Kind::kAddon, i});
  files.push_back({addonsManifestPath, Kind::kManifest});
  files.push_back({dataArchivePath, Kind::kArchive});
  // Each folder is served at the root.
  std::vector<std::string> requestPaths;
  for (const CacheUpkeep::File& file : files) requestPaths.push_back(file.path.substr(file.path.rfind('/')));
  std::sort(requestPaths.begin(), requestPaths.end());
  cacheUpkeep_.files = std::move(files);
  cacheUpkeep_.requestPaths = std::move(requestPaths);
}

void Server::noteCacheMiss(std::string_view path) noexcept {
  const std::vector<std::string>& served = cacheUpkeep_.requestPaths;
  if (std::binary_search(served.begin(), served.end(), path, std::less<>())) cacheUpkeep_.missed.store(true);
}

bool Server::cacheLookDue(uint64_t nowMs) const {
  const CacheUpkeep& upkeep = cacheUpkeep_;
  if (upkeep.retrying) return platform::msSince(upkeep.retryAtMs, nowMs) >= 0;
  return upkeep.missed.load();
}

void Server::keepCacheWhole(uint64_t nowMs) {
  cacheUpkeep_.missed.store(false);
  try {
    lookAfterCache(nowMs);
  } catch (...) {
    cacheUpkeep_.missed.store(true);  // the next tick looks again
    throw;
  }
}

void Server::lookAfterCache(uint64_t nowMs) {
  using Kind = CacheUpkeep::Kind;
  CacheUpkeep& upkeep = cacheUpkeep_;
  if (upkeep.files.empty()) return;
  CacheUpkeep::File& manifest = upkeep.files[upkeep.files.size() - 2];
  CacheUpkeep::File& archive = upkeep.files.back();
  // Asks for memory only once a file is missing.
  std::vector<std::string> gone;
  for (CacheUpkeep::File& file : upkeep.files) {
    file.missing = cacheFileMissing(file.path);
    if (file.missing && !file.lost) gone.push_back(file.path);
    // In place again, made or put back; a manifest that lists an addon
    // packed again with other bytes is still to be written.
    if (!file.missing && !(&file == &manifest && upkeep.manifestStale)) {
      file.lost = false;
      file.faultTold = false;
    }
  }
  if (!gone.empty()) {
    const std::string line = cacheRemovalLine(gone);
    for (CacheUpkeep::File& file : upkeep.files) file.lost = file.lost || file.missing;
    logger().warnFixed({line});  // once: nothing from here on stops it
  }
  bool toMake = false;
  for (const CacheUpkeep::File& file : upkeep.files) toMake = toMake || file.lost;
  if (!toMake) {
    upkeep.retrying = false;
    return;
  }
  if (upkeep.retrying && gone.empty() && platform::msSince(upkeep.retryAtMs, nowMs) < 0) return;

  bool failed = false;
  // What could not be made is said once while it lasts.
  auto settle = [&](CacheUpkeep::File& file, bool made, const CacheFault& fault) {
    if (made) {
      file.lost = false;
      file.faultTold = false;
      return;
    }
    failed = true;
    if (!std::exchange(file.faultTold, true)) sayCacheFault(fault);
  };
  for (CacheUpkeep::File& file : upkeep.files) {
    if (!file.lost) continue;
    CacheFault fault;
    if (file.kind == Kind::kPublicConfig) settle(file, makePublicConfig(fault), fault);
    if (file.kind == Kind::kAddon) settle(file, repackAddon(file.addon, fault), fault);
  }
  manifest.lost = manifest.lost || upkeep.manifestStale;
  if (archive.lost) {
    CacheFault fault;
    const bool made = buildScriptCache(&fault);  // the manifest with it
    settle(archive, made, fault);
    if (made) settle(manifest, true, fault);
  } else if (manifest.lost) {
    CacheFault fault;
    settle(manifest, makeAddonsManifest(fault), fault);
  }
  if (!manifest.lost) upkeep.manifestStale = false;
  upkeep.retrying = failed;
  upkeep.retryAtMs = nowMs + CacheUpkeep::kRetryMs;
}

bool Server::repackAddon(size_t index, CacheFault& fault) {
  AddonEntry& listed = addons[index];
  // The configured resource it was packed from, zipped or copied as its
  // name says (a manifest of an earlier run may have been made either way).
  for (const std::string& resource : config->resources) {
    for (const bool compress : {config->compress, !config->compress}) {
      AddonEntry entry;
      makeAddonNames(resource, compress, entry);
      if (entry.src != listed.src) continue;
      createDirectories(cacheAddonsDir);
      AddonPacker packer{cacheAddonsDir, {}};
      std::string detail;
      int result = kPackFailed;
      try {
        result = packAddon(packer, resource, compress, entry, &detail);
      } catch (const std::filesystem::filesystem_error& e) {
        detail = e.what();
      }
      if (result != kPackDone) {
        fault = {"Failed to pack addon: " + resource + "!", detail};
        return false;
      }
      // The resource changed since the manifest was made: clients are told
      // what they now download.
      if (entry.checksum != listed.checksum || entry.size != listed.size) {
        listed = entry;
        cacheUpkeep_.manifestStale = true;
      }
      return true;
    }
  }
  fault.failure = "Cannot make " + cacheAddonsDir + listed.src + " again: no configured resource is named " +
                  listed.unpack;
  return false;
}
