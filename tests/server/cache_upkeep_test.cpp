#include "server/cache_upkeep.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <map>
#include <new>
#include <thread>

#include "../support/failing_allocations.h"
#include "../support/file_size_limit.h"
#include "content_cache_fixture.h"
#include "platform/file_identity.h"

namespace {

// The cache's files a newcomer downloads, by path, as they are on disk.
std::map<std::string, platform::FileIdentity> cacheIdentities() {
  std::map<std::string, platform::FileIdentity> files;
  for (const auto& entry : fs::recursive_directory_iterator("cache"))
    files[entry.path().string()] = platform::fileIdentity(entry.path().string());
  return files;
}

}  // namespace

// A cache file a newcomer downloads, removed while the server runs, is said
// once in a line naming it (a folder gone for the files in it) and made
// again with the same contents; a look that finds everything in place says
// and writes nothing.
TEST_F(ServerCacheTest, AFileRemovedWhileTheServerRunsIsSaidOnceAndMadeAgain) {
  const struct {
    const char* name;
    std::vector<const char*> removed;
    std::string line;
  } rows[] = {
      {"the whole cache", {"cache"}, "[warn] cache/ was removed; it is made again\n"},
      {"data.bin", {"cache/internal/data.bin"}, "[warn] cache/internal/data.bin was removed; it is made again\n"},
      {"the manifest", {"cache/internal/addons.xml"},
       "[warn] cache/internal/addons.xml was removed; it is made again\n"},
      {"the public config.xml", {"cache/public/config.xml"},
       "[warn] cache/public/config.xml was removed; it is made again\n"},
      {"a packed addon", {"cache/addons/myworld.vdf.zip"},
       "[warn] cache/addons/myworld.vdf.zip was removed; it is made again\n"},
      {"the addons folder", {"cache/addons"}, "[warn] cache/addons/ was removed; it is made again\n"},
      {"two files", {"cache/internal/data.bin", "cache/public/config.xml"},
       "[warn] cache/public/config.xml, cache/internal/data.bin were removed; they are made again\n"},
  };
  server->config->resources = {"Addons/MyWorld.VDF", "Addons/Textures.vdf"};
  server->config->compress = true;
  ASSERT_TRUE(build()) << console();
  const std::string manifest = slurp("cache/internal/addons.xml");
  const auto scripts = archivedScripts(server->archiveKey);
  ASSERT_EQ(scripts.size(), 2u);
  uint64_t now = 5000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const char* path : row.removed) fs::remove_all(path);
    console_.str("");
    server->keepCacheWhole(now += 16);
    const auto made = cacheIdentities();
    for (int look = 0; look < 2; ++look) server->keepCacheWhole(now += 16);
    EXPECT_EQ(cacheIdentities(), made);
    EXPECT_EQ(console(), row.line);
    EXPECT_FALSE(server->cacheLookDue(now));
    EXPECT_EQ(slurp("cache/public/config.xml"), fixture("config_compressed.xml"));
    EXPECT_EQ(slurp("cache/internal/addons.xml"), manifest);
    EXPECT_EQ(fs::file_size("cache/addons/myworld.vdf.zip"), server->addons[0].size);
    EXPECT_EQ(fs::file_size("cache/addons/textures.vdf.zip"), server->addons[1].size);
    EXPECT_EQ(archivedScripts(server->archiveKey), scripts);
    EXPECT_TRUE(server->archiveBuilds.isNewest(platform::fileIdentity("cache/internal/data.bin"), 0));
  }

  // An addon whose resource changed since the manifest was made is packed
  // from what the resource holds now, and the manifest says so, once.
  const struct {
    const char* name;
    const char* resource;
    std::vector<const char*> removed;
  } changes[] = {
      {"other bytes, the addon removed", "textures, changed since", {"cache/addons/textures.vdf.zip"}},
      {"as many bytes, the addon and data.bin removed",
       "TEXTURES, CHANGED SINCE",
       {"cache/addons/textures.vdf.zip", "cache/internal/data.bin"}},
  };
  for (const auto& change : changes) {
    SCOPED_TRACE(change.name);
    spit("Addons/Textures.vdf", change.resource);
    for (const char* path : change.removed) fs::remove(path);
    server->keepCacheWhole(now += 16);
    std::vector<AddonEntry> listed;
    ASSERT_TRUE(loadAddonsManifest("cache/internal/addons.xml", listed));
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[1].checksum, fileChecksum("Addons/Textures.vdf"));
    EXPECT_EQ(listed[1].size, fs::file_size("cache/addons/textures.vdf.zip"));
    EXPECT_EQ(slurp("cache/addons/myworld.vdf.zip").size(), listed[0].size);
    const auto made = cacheIdentities();
    for (int look = 0; look < 2; ++look) server->keepCacheWhole(now += 16);
    EXPECT_EQ(cacheIdentities(), made) << "the manifest is written once";
    EXPECT_FALSE(server->cacheLookDue(now));
  }

  // The download server finding nothing at a path the cache serves makes
  // the next tick look; at any other path, a client asking for junk, not.
  for (const char* path : {"/data.bin", "/addons.xml", "/config.xml", "/myworld.vdf.zip", "/textures.vdf.zip"}) {
    SCOPED_TRACE(path);
    server->noteCacheMiss(path);
    EXPECT_TRUE(server->cacheLookDue(now));
    server->keepCacheWhole(now);
    EXPECT_FALSE(server->cacheLookDue(now));
  }
  for (const char* path : {"/junk", "/favicon.ico", "/data.bin.tmp", "/internal/data.bin", "/cache/internal/data.bin",
                           "data.bin", "/", ""}) {
    SCOPED_TRACE(path);
    server->noteCacheMiss(path);
    EXPECT_FALSE(server->cacheLookDue(now));
  }

  // A rebuild after a script's change makes the folders it needs.
  fs::remove_all("cache");
  console_.str("");
  EXPECT_TRUE(server->generateScriptCache()) << console();
  EXPECT_EQ(console(), "");
  EXPECT_EQ(archivedScripts(server->archiveKey), scripts);
}

// What cannot be made again is said once, with the file and why, and tried
// again each second, quietly, until it can be made.
TEST_F(ServerCacheTest, ACacheFileThatCannotBeMadeAgainIsSaidOnceAndMadeOnceItCan) {
  server->config->resources = {"Addons/MyWorld.VDF"};
  server->config->compress = true;
  ASSERT_TRUE(build()) << console();
  fs::remove_all("cache");
  spit("cache", "a file where the folder was");
  console_.str("");
  uint64_t now = 5000;
  server->keepCacheWhole(now);
  EXPECT_EQ(console(),
            "[warn] cache/ was removed; it is made again\n"
            "[error] Failed to generate server configuration metadata!\n"
            "[error] Cannot write cache/public/config.xml (Not a directory)\n"
            "[error] Failed to pack addon: Addons/MyWorld.VDF!\n"
            "[error] Cannot write cache/addons/myworld.vdf.zip (Not a directory)\n"
            "[error] Failed to create script cache! (cache/internal/data.bin: Not a directory)\n");
  const std::string said = console();
  for (int retry = 1; retry <= 3; ++retry) {
    // Requests for what is missing wait for the next try.
    server->noteCacheMiss("/data.bin");
    EXPECT_FALSE(server->cacheLookDue(now + CacheUpkeep::kRetryMs - 1));
    now += CacheUpkeep::kRetryMs;
    ASSERT_TRUE(server->cacheLookDue(now));
    server->keepCacheWhole(now);
    EXPECT_EQ(console(), said);
  }
  fs::remove("cache");
  now += CacheUpkeep::kRetryMs;
  ASSERT_TRUE(server->cacheLookDue(now));
  server->keepCacheWhole(now);
  EXPECT_EQ(console(), said);
  EXPECT_FALSE(server->cacheLookDue(now + CacheUpkeep::kRetryMs));
  EXPECT_EQ(slurp("cache/public/config.xml"), fixture("config_compressed.xml"));
  EXPECT_TRUE(fs::exists("cache/addons/myworld.vdf.zip"));
  EXPECT_EQ(archivedScripts(server->archiveKey).size(), 2u);

  // Removed again later: said again.
  fs::remove("cache/internal/data.bin");
  server->keepCacheWhole(now);
  EXPECT_EQ(console(), said + "[warn] cache/internal/data.bin was removed; it is made again\n");
}

// Each kind of file that cannot be written where it goes (a folder in the
// place of its temporary file): said once with the file and why, tried each
// second, quietly, and made once it can be.
TEST_F(ServerCacheTest, EachFileThatCannotBeWrittenIsSaidOnceAndMadeOnceItCan) {
  const struct {
    const char* name;
    bool compress;
    const char* resource;  // what the addon's resource holds now
    const char* removed;
    const char* blocked;
    std::string said;
  } rows[] = {
      {"config.xml", true, nullptr, "cache/public/config.xml", "cache/public/config.xml.tmp",
       "[warn] cache/public/config.xml was removed; it is made again\n"
       "[error] Failed to generate server configuration metadata!\n"
       "[error] Cannot write cache/public/config.xml (Is a directory)\n"},
      {"a zipped addon", true, nullptr, "cache/addons/textures.vdf.zip", "cache/addons/textures.vdf.zip.tmp",
       "[warn] cache/addons/textures.vdf.zip was removed; it is made again\n"
       "[error] Failed to pack addon: Addons/Textures.vdf!\n"
       "[error] Cannot write cache/addons/textures.vdf.zip (Is a directory)\n"},
      // The copy's own error, as the library words it, names the file.
      {"a copied addon", false, nullptr, "cache/addons/textures.vdf", "cache/addons/textures.vdf.tmp",
       "[warn] cache/addons/textures.vdf was removed; it is made again\n"
       "[error] Failed to pack addon: Addons/Textures.vdf!\n"},
      {"data.bin", true, nullptr, "cache/internal/data.bin", "cache/internal/data.bin.tmp",
       "[warn] cache/internal/data.bin was removed; it is made again\n"
       "[error] Failed to create script cache! (cache/internal/data.bin: Is a directory)\n"},
      {"the manifest, an addon packed with other bytes", true, "textures, changed since",
       "cache/addons/textures.vdf.zip", "cache/internal/addons.xml.tmp",
       "[warn] cache/addons/textures.vdf.zip was removed; it is made again\n"
       "[error] Failed to generate cache metadata!\n"
       "[error] Cannot write cache/internal/addons.xml (Is a directory)\n"},
  };
  server->config->resources = {"Addons/Textures.vdf"};
  uint64_t now = 5000;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    spit("Addons/Textures.vdf", "textures");
    fs::remove_all("cache");
    server->addons.clear();
    server->config->compress = row.compress;
    ASSERT_TRUE(build()) << console();
    if (row.resource != nullptr) spit("Addons/Textures.vdf", row.resource);
    fs::remove(row.removed);
    fs::create_directory(row.blocked);
    console_.str("");
    server->keepCacheWhole(now += CacheUpkeep::kRetryMs);
    const std::string said = console();
    EXPECT_EQ(said.substr(0, row.said.size()), row.said);
    const size_t lines = static_cast<size_t>(std::count(said.begin(), said.end(), '\n'));
    EXPECT_EQ(lines, static_cast<size_t>(std::count(row.said.begin(), row.said.end(), '\n')) + (row.compress ? 0 : 1))
        << said;
    if (!row.compress) {
      EXPECT_NE(said.find(row.blocked, row.said.size()), std::string::npos) << said;
    }
    for (int retry = 0; retry < 2; ++retry) {
      now += CacheUpkeep::kRetryMs;
      ASSERT_TRUE(server->cacheLookDue(now));
      server->keepCacheWhole(now);
    }
    fs::remove(row.blocked);
    now += CacheUpkeep::kRetryMs;
    server->keepCacheWhole(now);
    EXPECT_EQ(console(), said);
    EXPECT_FALSE(server->cacheLookDue(now + CacheUpkeep::kRetryMs));
    std::vector<AddonEntry> listed;
    ASSERT_TRUE(loadAddonsManifest("cache/internal/addons.xml", listed));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].checksum, fileChecksum("Addons/Textures.vdf"));
    EXPECT_EQ(fs::file_size("cache/addons/" + listed[0].src), listed[0].size);
    EXPECT_EQ(slurp("cache/public/config.xml"), fixture(row.compress ? "config_compressed.xml" : "config_plain.xml"));
    EXPECT_EQ(archivedScripts(server->archiveKey).size(), 2u);
  }
}

// While a file cannot be made, what else goes missing is made at once; the
// tries of the file keep their pace; a file made and removed again, or put
// back by its owner and removed again, is said again; one put back is taken
// as it is and no longer tried.
TEST_F(ServerCacheTest, AFileThatCannotBeMadeKeepsItsPaceAndIsLeftOnceItIsBack) {
  server->config->resources = {"Addons/MyWorld.VDF"};
  server->config->compress = true;
  ASSERT_TRUE(build()) << console();
  const std::string config = slurp("cache/public/config.xml");
  const std::string said =
      "[warn] cache/public/config.xml was removed; it is made again\n"
      "[error] Failed to generate server configuration metadata!\n"
      "[error] Cannot write cache/public/config.xml (Is a directory)\n";
  auto removeAndBlock = [] {
    fs::remove("cache/public/config.xml");
    fs::create_directory("cache/public/config.xml.tmp");
  };
  removeAndBlock();
  console_.str("");
  uint64_t now = 5000;
  server->keepCacheWhole(now);
  EXPECT_EQ(console(), said);
  const uint64_t retryAt = now + CacheUpkeep::kRetryMs;

  // A newcomer's look before the next try: data.bin, removed meanwhile, is
  // made at once; config.xml, which could now be written, waits for its try.
  fs::remove("cache/internal/data.bin");
  server->keepCacheWhole(now + 1);
  EXPECT_TRUE(fs::exists("cache/internal/data.bin"));
  fs::remove("cache/public/config.xml.tmp");
  server->keepCacheWhole(now + 2);
  EXPECT_FALSE(fs::exists("cache/public/config.xml"));
  now = retryAt + 1;
  ASSERT_TRUE(server->cacheLookDue(now));
  server->keepCacheWhole(now);
  EXPECT_EQ(slurp("cache/public/config.xml"), config);
  EXPECT_FALSE(server->cacheLookDue(now + CacheUpkeep::kRetryMs));

  // Made, then removed again before any look saw it: said again.
  console_.str("");
  removeAndBlock();
  server->keepCacheWhole(now += 16);
  EXPECT_EQ(console(), said);

  // Put back by its owner: taken as it is, and no longer tried.
  spit("cache/public/config.xml", config);
  const auto putBack = platform::fileIdentity("cache/public/config.xml");
  now += CacheUpkeep::kRetryMs;
  server->keepCacheWhole(now);
  EXPECT_FALSE(server->cacheLookDue(now + CacheUpkeep::kRetryMs));
  EXPECT_EQ(platform::fileIdentity("cache/public/config.xml"), putBack);

  // Removed again: said again.
  console_.str("");
  fs::remove("cache/public/config.xml");
  server->keepCacheWhole(now += 16);
  EXPECT_EQ(console(), said);
}

// A manifest of an earlier run lists its addons zipped or copied, as the
// configuration then said: each is made again in the form listed.
TEST_F(ServerCacheTest, AnAddonIsMadeAgainInTheFormTheManifestLists) {
  server->config->resources = {"Addons/Textures.vdf"};
  uint64_t now = 5000;
  for (const bool zipped : {true, false}) {
    SCOPED_TRACE(zipped ? "zipped, now copied" : "copied, now zipped");
    fs::remove_all("cache");
    server->addons.clear();
    server->config->compress = zipped;
    ASSERT_TRUE(build()) << console();
    server->addons.clear();
    server->config->compress = !zipped;
    ASSERT_TRUE(build()) << console();
    const std::string addon = "cache/addons/" + std::string(zipped ? "textures.vdf.zip" : "textures.vdf");
    ASSERT_EQ(server->addons.size(), 1u);
    ASSERT_EQ("cache/addons/" + server->addons[0].src, addon);
    fs::remove(addon);
    console_.str("");
    server->keepCacheWhole(now += CacheUpkeep::kRetryMs);
    EXPECT_EQ(console(), "[warn] " + addon + " was removed; it is made again\n");
    EXPECT_EQ(fs::file_size(addon), server->addons[0].size);
    EXPECT_FALSE(server->cacheLookDue(now + CacheUpkeep::kRetryMs));
  }
}

// A copied addon the disk takes only part of leaves no temporary file
// taking room while it is tried again, and is made once the disk takes it.
TEST_F(ServerCacheTest, ACopyCutShortByAFullDiskLeavesNoTemporaryFile) {
  server->config->resources = {"Addons/Textures.vdf"};
  server->config->compress = false;
  spit("Addons/Textures.vdf", std::string(256 * 1024, 't'));
  ASSERT_TRUE(build()) << console();
  fs::remove("cache/addons/textures.vdf");
  uint64_t now = 5000;
  {
    const FileSizeLimit fullDisk(64 * 1024);
    server->keepCacheWhole(now);
  }
  EXPECT_FALSE(fs::exists("cache/addons/textures.vdf.tmp"));
  EXPECT_FALSE(fs::exists("cache/addons/textures.vdf"));
  now += CacheUpkeep::kRetryMs;
  ASSERT_TRUE(server->cacheLookDue(now));
  server->keepCacheWhole(now);
  EXPECT_EQ(slurp("cache/addons/textures.vdf"), slurp("Addons/Textures.vdf"));
  EXPECT_FALSE(server->cacheLookDue(now + CacheUpkeep::kRetryMs));
}

// An addon that cannot be written is not read either: the tries each second
// while the cache cannot be made cost nothing of a large addon. The addon is
// a named pipe, which a reader opening it shows.
TEST_F(ServerCacheTest, AnAddonThatCannotBeWrittenIsNotRead) {
  server->config->resources = {"Addons/MyWorld.VDF"};
  server->config->compress = true;
  ASSERT_TRUE(build()) << console();
  fs::remove("Addons/MyWorld.VDF");
  ASSERT_EQ(::mkfifo("Addons/MyWorld.VDF", 0600), 0);
  fs::remove_all("cache");
  spit("cache", "a file where the folder was");
  // Opening the write end, which succeeds only while a reader has the pipe
  // open, lets such a reader go on to an end of file.
  std::atomic<bool> looked{false};
  std::atomic<bool> read{false};
  std::thread writer([&] {
    while (!looked.load()) {
      const int fd = ::open("Addons/MyWorld.VDF", O_WRONLY | O_NONBLOCK);
      if (fd >= 0) {
        read = true;
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  uint64_t now = 5000;
  for (int look = 0; look < 3; ++look, now += CacheUpkeep::kRetryMs) server->keepCacheWhole(now);
  looked = true;
  writer.join();
  EXPECT_FALSE(read);
  EXPECT_NE(console().find("[error] Failed to pack addon: Addons/MyWorld.VDF!\n"), std::string::npos) << console();
}

// Whichever allocation of a look fails, the look costs only itself: the
// next one makes what is missing, and the removal is said once.
TEST_F(ServerCacheTest, EachAllocationOfALookFailingInTurnLosesNothing) {
  namespace fa = failing_allocations;
  server->config->resources = {"Addons/Textures.vdf"};
  server->config->compress = true;
  ASSERT_TRUE(build()) << console();
  const std::string removed = "[warn] cache/ was removed; it is made again\n";
  uint64_t now = 5000;
  bool allocationFailed = true;
  long n = 0;
  for (; n < 5000 && allocationFailed; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    fs::remove_all("cache");
    console_.str("");
    fa::failAfterOnThisThread(n);
    try {
      server->keepCacheWhole(now);
    } catch (const std::bad_alloc&) {
      EXPECT_TRUE(server->cacheLookDue(now)) << "the next tick looks again";
    }
    allocationFailed = fa::failed();
    fa::disarm();
    now += CacheUpkeep::kRetryMs;
    server->keepCacheWhole(now);
    EXPECT_FALSE(server->cacheLookDue(now + CacheUpkeep::kRetryMs)) << console();
    const std::string said = console();
    EXPECT_EQ(said.find(removed), said.rfind(removed)) << said;
    EXPECT_NE(said.find(removed), std::string::npos) << said;
    EXPECT_EQ(slurp("cache/public/config.xml"), fixture("config_compressed.xml"));
    EXPECT_EQ(fs::file_size("cache/addons/textures.vdf.zip"), server->addons[0].size);
    EXPECT_EQ(archivedScripts(server->archiveKey).size(), 2u);
    if (HasFailure()) break;
  }
  EXPECT_FALSE(allocationFailed) << "the last row still failed an allocation";
  EXPECT_GT(n, 50) << "a look that makes the cache again makes more allocations than that";
}
