#include "server/cache_upkeep.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

#include "../support/failing_allocations.h"
#include "content_cache_fixture.h"
#include "platform/file_identity.h"


// A cache file a newcomer downloads, removed while the server runs, is said
// once in a line naming it (a folder gone for the files in it) and made
// again with the same contents; a look that finds everything in place says
// nothing.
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
    for (int look = 0; look < 3; ++look) server->keepCacheWhole(now += 16);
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
  // from what the resource holds now, and the manifest says so.
  spit("Addons/Textures.vdf", "textures, changed since");
  fs::remove("cache/addons/textures.vdf.zip");
  server->keepCacheWhole(now += 16);
  std::vector<AddonEntry> listed;
  ASSERT_TRUE(loadAddonsManifest("cache/internal/addons.xml", listed));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].checksum, fileChecksum("Addons/Textures.vdf"));
  EXPECT_EQ(listed[1].size, fs::file_size("cache/addons/textures.vdf.zip"));
  EXPECT_NE(slurp("cache/internal/addons.xml"), manifest);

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
