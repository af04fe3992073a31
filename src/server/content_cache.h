#pragma once
// The client content cache under cache/: packed addons with their manifest
// addons.xml, the script archive data.bin and the public config.xml. The
// Server's steps that build it (writePublicConfig, preparePatcherCache,
// generateScriptCache) are in content_cache.cpp.
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "foundation/zip_writer.h"
#include "platform/file_identity.h"
#include "script/script_records.h"

// One packed resource as clients see it in addons.xml.
struct AddonEntry {
  std::string src;       // file name in cache/addons/ (lower case, ".zip" when compressed)
  std::string unpack;    // lower-cased file name the client unpacks
  std::string checksum;  // fileChecksum of the configured resource file
  uint64_t size = 0;     // bytes of the file in cache/addons/
};

struct PublicConfig {
  uint8_t ikarus = 0;
  uint8_t addonsCompressed = 0;
};

// One packing pass: the destination folder and the unpack names so far.
struct AddonPacker {
  std::string addonsDir;
  std::set<std::string> names;
};

enum PackResult : int { kPackDone = 0, kPackDuplicate = 1, kPackFailed = 2 };

void makeAddonNames(const std::string& resourcePath, bool compress, AddonEntry& entry);
// Packs one resource into the packer's folder (a zip holding it, or a byte
// copy). Throws the file system's error when a copy fails. A zip that could
// not be written leaves the line saying which and why in `detail`.
int packAddon(AddonPacker& packer, const std::string& resourcePath, bool compress, AddonEntry& entry,
              std::string* detail = nullptr);

// Appends the manifest's entries; false for a missing or malformed document
// (entries read before a bad one stay appended).
bool loadAddonsManifest(const std::string& path, std::vector<AddonEntry>& list);
// Written to a temporary file and renamed into place; a failed write leaves
// the file as it was. `error`, when given, gets the system's reason for a
// failure (an errno value).
bool saveAddonsManifest(const std::vector<AddonEntry>& list, const std::string& path, int* error = nullptr);
bool savePublicConfig(const PublicConfig& config, const std::string& path, int* error = nullptr);

// What a cache step could not do, as its lines say it: the failure, then
// (when known) the file at fault and why.
struct CacheFault {
  std::string failure;
  std::string detail;
};

// The client documents of the script archive (four-space indent, "\n").
std::string scriptsDocument(const std::vector<ScriptRecord>& scripts);
std::string modulesDocument(const std::vector<ModuleRecord>& modules);

// "Summary: " figure: the total in MiB as a single-precision float.
float totalMegabytes(const std::vector<AddonEntry>& list);

// The script archives built last and the client scripts' revision each was
// built at: a player's download is known by the file it was sent. Main thread.
class ArchiveBuilds {
public:
  static constexpr size_t kKept = 8;
  // The newest build; the oldest of kKept gives way.
  void add(const platform::FileIdentity& file, uint64_t revision) noexcept;
  // The revision of the build that was this file; 0 (the scripts as at
  // start) for no file or one not among the last kKept.
  uint64_t revisionOf(const platform::FileIdentity& file) const noexcept;
  // Whether this file is the newest build and was built at this revision.
  bool isNewest(const platform::FileIdentity& file, uint64_t revision) const noexcept;

private:
  struct Build {
    platform::FileIdentity file;
    uint64_t revision = 0;
  };
  std::array<Build, kKept> builds_{};
  size_t next_ = 0;
};

// data.bin: Zstandard entries encrypted with the archive key, masked local
// headers, zipped central directory. Scripts go in scrambled with the key.
class ScriptCacheArchive {
public:
  ScriptCacheArchive(const std::string& path, const std::string& key);
  bool isOpen() const { return writer_.isOpen(); }
  // Why the file could not be created (an errno value), 0 when it was.
  int openError() const { return writer_.openError(); }
  bool addScripts(const std::vector<ScriptRecord>& scripts);
  bool addModules(const std::vector<ModuleRecord>& modules);
  bool addMdsIds(const std::string& document);
  bool addFaceAniIds(const std::string& document);
  // Puts the archive in place; false when it could not be completed. An
  // archive destroyed without a successful close leaves the old file.
  bool close() { return writer_.close(); }
  // Why writing it failed (an errno value), 0 when no write did.
  int writeError() const { return writer_.writeError(); }

private:
  bool add(const std::string& name, const std::string& data);

  std::string key_;
  ArchiveWriter writer_;
};
