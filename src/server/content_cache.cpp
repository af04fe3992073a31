#include "server/content_cache.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <utility>

#include <tinyxml.h>

#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "platform/small_file.h"
#include "server/server.h"
#include "world/registry_xml.h"

namespace fs = std::filesystem;

namespace {

// Manifest sizes are written as signed 32-bit numbers.
constexpr uint64_t kMaxCachedFileSize = 0x7fffffff;

// Saves through a temporary file, so a reader never meets half a document
// and a write that fails (a full disk) leaves the last good one. `error`, when
// given, gets the system's reason for a failure.
bool saveDocument(const TiXmlDocument& document, const std::string& path, int* error) {
  const int failure = platform::replaceFile(path, printClientDocument(document));
  if (error != nullptr) *error = failure;
  return failure == 0;
}

// The line that says which cache file could not be written, and why.
std::string cannotWrite(const std::string& path, int error) {
  return "Cannot write " + path + " (" + std::strerror(error) + ")";
}

}  // namespace

void makeAddonNames(const std::string& resourcePath, bool compress, AddonEntry& entry) {
  entry.unpack = getFileName(resourcePath);
  entry.src = compress ? entry.unpack + ".zip" : entry.unpack;
  toLower(entry.unpack);
  toLower(entry.src);
}

int packAddon(AddonPacker& packer, const std::string& resourcePath, bool compress, AddonEntry& entry,
              std::string* detail) {
  makeAddonNames(resourcePath, compress, entry);
  if (packer.names.count(entry.unpack) != 0) return kPackDuplicate;
  const std::string destination = packer.addonsDir + entry.src;

  if (compress) {
    ArchiveWriter writer;
    writer.setCompressionLevel(9);
    if (!writer.open(destination) || !writer.addFile(entry.unpack, resourcePath) || !writer.close()) {
      const int error = writer.openError() != 0 ? writer.openError() : writer.writeError();
      if (detail != nullptr && error != 0) *detail = cannotWrite(destination, error);
      return kPackFailed;
    }
  } else {
    // A copy of an earlier packing is replaced (through a temporary file, as
    // clients may be downloading it), so a lost manifest can be rebuilt.
    const std::string temp = destination + ".tmp";
    try {
      if (!fs::copy_file(resourcePath, temp, fs::copy_options::overwrite_existing)) return kPackFailed;
      fs::rename(temp, destination);
    } catch (...) {
      // A copy cut short (a full disk) takes no room while it is tried again;
      // a folder in its place stays.
      ::unlink(temp.c_str());
      throw;
    }
  }

  std::error_code ec;
  const uint64_t size = fs::file_size(destination, ec);
  if (ec || size > kMaxCachedFileSize) return kPackFailed;
  // Read only once packed: a packing that cannot write (tried again each
  // second while the cache cannot be made) reads nothing of a large addon.
  entry.checksum = fileChecksum(resourcePath);
  entry.size = size;
  packer.names.insert(entry.unpack);
  return kPackDone;
}

bool loadAddonsManifest(const std::string& path, std::vector<AddonEntry>& list) {
  TiXmlDocument document;
  if (!document.LoadFile(path.c_str())) return false;
  const TiXmlElement* root = document.FirstChildElement("downloader");
  if (root == nullptr) return false;
  const TiXmlElement* addons = root->FirstChildElement("addons");
  if (addons == nullptr) return false;
  for (const TiXmlElement* e = addons->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
    if (e->ValueStr() != "addon") return false;
    const char* checksum = e->Attribute("checksum");
    const char* src = e->Attribute("src");
    const char* unpack = e->Attribute("unpack");
    int size = 0;
    if (checksum == nullptr || src == nullptr || unpack == nullptr) return false;
    if (e->QueryIntAttribute("size", &size) != TIXML_SUCCESS) return false;
    list.push_back(AddonEntry{src, unpack, checksum, static_cast<uint32_t>(size)});
  }
  return true;
}

bool saveAddonsManifest(const std::vector<AddonEntry>& list, const std::string& path, int* error) {
  TiXmlDocument document;
  TiXmlElement* addons = appendElement(*appendElement(document, "downloader"), "addons");
  for (const auto& entry : list) {
    TiXmlElement* e = appendElement(*addons, "addon");
    e->SetAttribute("checksum", entry.checksum.c_str());
    e->SetAttribute("src", entry.src.c_str());
    e->SetAttribute("unpack", entry.unpack.c_str());
    e->SetAttribute("size", static_cast<int>(static_cast<int32_t>(entry.size)));
  }
  return saveDocument(document, path, error);
}

bool savePublicConfig(const PublicConfig& config, const std::string& path, int* error) {
  TiXmlDocument document;
  TiXmlElement* root = appendElement(document, "configuration");
  appendElement(*root, "ikarus")->SetAttribute("value", config.ikarus ? "1" : "0");
  appendElement(*root, "addons_compressed")->SetAttribute("value", config.addonsCompressed ? "1" : "0");
  return saveDocument(document, path, error);
}

std::string scriptsDocument(const std::vector<ScriptRecord>& scripts) {
  TiXmlDocument document;
  TiXmlElement* root = appendElement(document, "scripts");
  for (const auto& script : scripts) appendText(*appendElement(*root, "src"), script.path);
  return printClientDocument(document);
}

std::string modulesDocument(const std::vector<ModuleRecord>& modules) {
  TiXmlDocument document;
  TiXmlElement* root = appendElement(document, "modules");
  for (const auto& module : modules) {
    TiXmlElement* e = appendElement(*root, "module");
    e->SetAttribute("src", module.path.c_str());
    if (!module.md5.empty()) e->SetAttribute("md5", module.md5.c_str());
    e->SetAttribute("required", module.required ? "1" : "0");
  }
  return printClientDocument(document);
}

float totalMegabytes(const std::vector<AddonEntry>& list) {
  uint64_t total = 0;
  for (const auto& entry : list) total += entry.size;
  return static_cast<float>(total) * (1.0f / 1048576.0f);
}

// ---- Script archive ---------------------------------------------------------

ScriptCacheArchive::ScriptCacheArchive(const std::string& path, const std::string& key) : key_(key) {
  writer_.setMaskedCentralDirectory(true);
  writer_.setPassword(key_);
  writer_.setCompressionLevel(9);
  writer_.open(path);
}

bool ScriptCacheArchive::add(const std::string& name, const std::string& data) {
  return writer_.addBuffer(name, data.data(), data.size());
}

bool ScriptCacheArchive::addScripts(const std::vector<ScriptRecord>& scripts) {
  for (const auto& script : scripts) {
    std::string text = script.text;
    scrambleWithKey(text, key_);
    if (!add("scripts/" + script.path, text)) return false;
  }
  return add("scripts.xml", scriptsDocument(scripts));
}

void ArchiveBuilds::add(const platform::FileIdentity& file, uint64_t revision) noexcept {
  builds_[next_] = Build{file, revision};
  next_ = (next_ + 1) % builds_.size();
}

uint64_t ArchiveBuilds::revisionOf(const platform::FileIdentity& file) const noexcept {
  if (!file.known()) return 0;
  for (const Build& build : builds_)
    if (build.file == file) return build.revision;
  return 0;
}

bool ArchiveBuilds::isNewest(const platform::FileIdentity& file, uint64_t revision) const noexcept {
  const Build& newest = builds_[(next_ + kKept - 1) % kKept];
  return file.known() && newest.file == file && newest.revision == revision;
}

bool ScriptCacheArchive::addModules(const std::vector<ModuleRecord>& modules) {
  return add("modules.xml", modulesDocument(modules));
}

bool ScriptCacheArchive::addMdsIds(const std::string& document) { return add("ids/mds.xml", document); }

bool ScriptCacheArchive::addFaceAniIds(const std::string& document) { return add("ids/faceani.xml", document); }

// ---- Server steps ----------------------------------------------------------------

void Server::sayCacheFault(const CacheFault& fault) {
  logger().error(fault.failure);
  if (!fault.detail.empty()) logger().error(fault.detail);
}

bool Server::writePublicConfig() {
  CacheFault fault;
  if (makePublicConfig(fault)) return true;
  sayCacheFault(fault);
  return false;
}

bool Server::makePublicConfig(CacheFault& fault) {
  createDirectories(cachePublicDir);
  const PublicConfig publicConfig{static_cast<uint8_t>(config->ikarus ? 1 : 0),
                                  static_cast<uint8_t>(config->compress ? 1 : 0)};
  if (int error = 0; !savePublicConfig(publicConfig, publicConfigPath, &error)) {
    fault.failure = "Failed to generate server configuration metadata!";
    if (error != 0) fault.detail = cannotWrite(publicConfigPath, error);
    return false;
  }
  return true;
}

bool Server::makeAddonsManifest(CacheFault& fault) {
  createDirectories(cacheInternalDir);
  if (int error = 0; !saveAddonsManifest(addons, addonsManifestPath, &error)) {
    fault.failure = "Failed to generate cache metadata!";
    if (error != 0) fault.detail = cannotWrite(addonsManifestPath, error);
    return false;
  }
  return true;
}

bool Server::preparePatcherCache() {
  Logger& log = logger();
  createDirectories(cacheInternalDir);
  createDirectories(cacheAddonsDir);

  if (!loadAddonsManifest(addonsManifestPath, addons)) {
    addons.clear();
    log.print(ColoredText("Generating cache for:", 14));
    AddonPacker packer{cacheAddonsDir, {}};
    for (const auto& resource : config->resources) {
      log.print("+ ", resource);
      AddonEntry entry;
      std::string detail;  // the cache file that could not be written, and why
      int result = kPackFailed;
      try {
        result = packAddon(packer, resource, config->compress, entry, &detail);
      } catch (const std::bad_alloc&) {  // the compressor's working memory among others
        log.errorFixed({"Failed to pack addon: ", resource, "!"});
        log.errorFixed({"Cannot write ", cacheAddonsDir, entry.src, " (not enough memory)"});
        return false;
      }
      if (result == kPackDuplicate) {
        log.error("Duplicate addon name: ", resource, "!");
        return false;
      }
      if (result != kPackDone) {
        log.error("Failed to pack addon: ", resource, "!");
        if (!detail.empty()) log.error(detail);
        return false;
      }
      addons.push_back(entry);
    }
  }

  try {
    if (!generateScriptCache()) return false;
  } catch (const std::bad_alloc&) {
    return false;  // said by the build
  }

  log.print(ColoredText("Loaded elements:", 12));
  for (const auto& entry : addons) log.print("+ ", ColoredString(entry.unpack + ": ", 4), entry.checksum);
  log.print(ColoredText("Summary: ", 12), totalMegabytes(addons), " MB");
  keepCacheFiles();
  return true;
}

bool Server::generateScriptCache() { return buildScriptCache(nullptr); }

bool Server::buildScriptCache(CacheFault* fault) {
  try {
    CacheFault found;
    const bool built = writeScriptCache(found);
    cacheShortageTold_ = false;
    if (!built && fault != nullptr) *fault = std::move(found);
    if (!built && fault == nullptr) sayCacheFault(found);
    return built;
  } catch (const std::bad_alloc&) {
    // Said once, however many tries the shortage lasts; the last archive
    // stays served meanwhile.
    if (!std::exchange(cacheShortageTold_, true))
      logger().errorFixed({"Cannot write ", dataArchivePath, " (not enough memory)"});
    throw;
  }
}

bool Server::writeScriptCache(CacheFault& fault) {
  // The ready flag stays as it is: the archive is written beside the one
  // served and renamed over it only once complete, so a rebuild that fails
  // leaves the last good one served.
  std::vector<ScriptRecord> noScripts;
  const std::vector<ModuleRecord> noModules;
  auto& scripts = scriptHost ? scriptHost->clientScripts : noScripts;
  const auto& modules = scriptHost ? scriptHost->clientModules : noModules;
  const uint64_t revision = scriptHost ? scriptHost->clientRevision() : 0;

  // The first build reads the client scripts; later ones take the texts kept
  // since, so a script gone from disk or saved broken changes nothing.
  auto readScripts = [&](std::string& detail) {
    for (ScriptRecord& script : scripts) {
      if (std::string why; !script.readText(&why)) {
        detail = "Cannot read " + script.path + " (" + why + ")";
        return false;
      }
    }
    return true;
  };
  std::string& failure = fault.failure;
  std::string& detail = fault.detail;  // the file at fault and why, when known
  // The folder may have been removed since the start.
  createDirectories(cacheInternalDir);
  ScriptCacheArchive archive(dataArchivePath, archiveKey);
  auto writeFault = [&] {
    if (archive.writeError() != 0) detail = cannotWrite(dataArchivePath, archive.writeError());
  };
  if (!archive.isOpen()) {
    failure = "Failed to create script cache! (" + dataArchivePath + ": " + std::strerror(archive.openError()) + ")";
  } else if (!readScripts(detail)) {
    failure = "Failed to prepare scripts!";
  } else if (!archive.addScripts(scripts)) {
    failure = "Failed to prepare scripts!";
    writeFault();
  } else if (!archive.addModules(modules)) {
    failure = "Failed to prepare modules!";
    writeFault();
  } else if (!archive.addMdsIds(mdsRegistry->writeXml())) {
    failure = "Failed to prepare mds!";
    writeFault();
  } else if (!archive.addFaceAniIds(faceAniRegistry->writeXml())) {
    failure = "Failed to prepare faceani!";
    writeFault();
  } else if (!makeAddonsManifest(fault)) {
    // said in `fault`
  } else if (!archive.close()) {
    failure = "Failed to create script cache!";  // the archive could not be completed
    writeFault();
  }
  if (!failure.empty()) return false;
  archiveBuilds.add(platform::fileIdentity(dataArchivePath), revision);
  dataArchiveReady = true;
  return true;
}
