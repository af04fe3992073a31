/*
 * Tests for the download cache the server builds from its content. The cache holds addons packed
 * or copied into cache/addons, the addons.xml manifest, the public config.xml, and data.bin.
 * data.bin is a keyed archive of the client scripts plus the scripts, modules, mds and faceani
 * lists. build runs writePublicConfig and then preparePatcherCache, while generateScriptCache
 * alone rebuilds data.bin and its metadata, as a reload does. Files are written through a ".tmp"
 * sibling, which the tests obstruct with a folder, a link to /dev/full or refused allocations, to
 * check that failures keep the last file whole and leave no temporary behind.
 */
#include "server/content_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>

#include "../support/failing_allocations.h"
#include "../support/failing_malloc.h"
#include "content_cache_fixture.h"
#include "platform/file_identity.h"

TEST(ContentCache, AddonNames) {
  struct Case {
    std::string path;
    bool compress;
    std::string unpack;
    std::string src;
  };
  for (const auto& c : std::vector<Case>{{"Addons/MyWorld.VDF", true, "myworld.vdf", "myworld.vdf.zip"},
                                         {"Addons/MyWorld.VDF", false, "myworld.vdf", "myworld.vdf"},
                                         {"a\\B\\Textures.Vdf", true, "textures.vdf", "textures.vdf.zip"},
                                         {"plain.vdf", false, "plain.vdf", "plain.vdf"}}) {
    AddonEntry e;
    makeAddonNames(c.path, c.compress, e);
    EXPECT_EQ(e.unpack, c.unpack) << c.path;
    EXPECT_EQ(e.src, c.src) << c.path;
  }
}

// A packer remembers the names it packed, compared by lower-cased file name whatever the folder.
// After Addons/MyWorld.VDF, both Other/myworld.vdf and Other/MYWORLD.vdf are duplicates, though
// they are different files.
TEST_F(ContentCacheTest, PackAddon) {
  const std::string content = "VDF archive bytes " + std::string(5000, 'z');
  spit("Addons/MyWorld.VDF", content);
  spit("Other/myworld.vdf", "same name elsewhere");
  spit("Other/MYWORLD.vdf", "same name in upper case");
  spit("Addons/Second.vdf", "second");
  fs::create_directories("cache/addons");

  struct Case {
    std::string resource;
    int result;
  };
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "compressed" : "copied");
    // The folder is given with its trailing slash, the same prefix the checks below join directly
    // to e.src.
    AddonPacker packer{"cache/addons/", {}};
    for (const auto& c : std::vector<Case>{{"Addons/MyWorld.VDF", kPackDone},
                                           {"Other/myworld.vdf", kPackDuplicate},
                                           {"Other/MYWORLD.vdf", kPackDuplicate},
                                           {"Addons/Second.vdf", kPackDone}}) {
      AddonEntry e;
      EXPECT_EQ(packAddon(packer, c.resource, compress, e), c.result) << c.resource;
    }

    // A fresh packer has no names recorded, so the same addon is packed again over the first
    // round's output instead of counting as a duplicate.
    AddonPacker again{"cache/addons/", {}};
    AddonEntry e;
    ASSERT_EQ(packAddon(again, "Addons/MyWorld.VDF", compress, e), kPackDone);
    // checksum is of the source file and size of the written output, so with compression the two
    // describe different files.
    EXPECT_EQ(e.checksum, fileChecksum("Addons/MyWorld.VDF"));
    EXPECT_EQ(e.size, fs::file_size("cache/addons/" + e.src));
    // The output goes through a .tmp file, and none is left after a success.
    EXPECT_FALSE(fs::exists("cache/addons/" + e.src + ".tmp"));
    if (compress) {
      EXPECT_EQ(e.src, "myworld.vdf.zip");
      ZipReader r;
      ASSERT_TRUE(r.openFile("cache/addons/myworld.vdf.zip")) << r.error();
      ASSERT_EQ(r.entries().size(), 1u);
      // The single entry is named by the lower-cased unpack name, not by the source path.
      EXPECT_EQ(r.entries()[0].name, "myworld.vdf");
      EXPECT_EQ(r.entries()[0].method, 93);
      std::string unpacked;
      ASSERT_TRUE(r.read(0, unpacked));
      EXPECT_EQ(unpacked, content);
    } else {
      // Packing over an earlier copy replaces it.
      EXPECT_EQ(e.src, "myworld.vdf");
      EXPECT_EQ(slurp("cache/addons/myworld.vdf"), content);
    }
  }

  AddonPacker packer{"cache/addons/", {}};
  AddonEntry e;
  // A missing source ends in kPackFailed when compressing but escapes as filesystem_error when
  // copying; both outcomes are pinned here.
  EXPECT_EQ(packAddon(packer, "Addons/missing.vdf", true, e), kPackFailed);
  EXPECT_THROW(packAddon(packer, "Addons/missing.vdf", false, e), fs::filesystem_error);
  EXPECT_EQ(packAddon(packer, "Addons/Second.vdf", true, e), kPackDone);
  // An output folder that does not exist is not created, so packing fails.
  AddonPacker nowhere{"missing-dir/", {}};
  EXPECT_EQ(packAddon(nowhere, "Addons/Second.vdf", true, e), kPackFailed);
}

// The manifest must match its fixture byte for byte, and the largest size, 2147483647, must
// survive a save and a load.
TEST_F(ContentCacheTest, ManifestsMatchTheirGoldenDocuments) {
  const std::vector<AddonEntry> addons = {{"myworld.vdf.zip", "myworld.vdf", "0a1b2c3d", 4242},
                                          {"textures.vdf.zip", "textures.vdf", "ffffffff", 2147483647}};
  ASSERT_TRUE(saveAddonsManifest(addons, "addons.xml"));
  EXPECT_EQ(slurp("addons.xml"), fixture("addons.xml"));
  // The manifest goes through addons.xml.tmp, which is gone after a successful save.
  EXPECT_FALSE(fs::exists("addons.xml.tmp"));
  // An empty list still writes a whole document, not an empty file.
  ASSERT_TRUE(saveAddonsManifest({}, "empty.xml"));
  EXPECT_EQ(slurp("empty.xml"), fixture("addons_empty.xml"));
  // A missing folder makes the save return false rather than being created.
  EXPECT_FALSE(saveAddonsManifest(addons, "missing-dir/addons.xml"));

  std::vector<AddonEntry> loaded;
  ASSERT_TRUE(loadAddonsManifest("addons.xml", loaded));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1].src, "textures.vdf.zip");
  EXPECT_EQ(loaded[1].unpack, "textures.vdf");
  EXPECT_EQ(loaded[1].checksum, "ffffffff");
  EXPECT_EQ(loaded[1].size, 2147483647u);

  // The two flags choose the fixture: {0, 1} gives config_compressed.xml and {1, 0} gives
  // config_ikarus.xml.
  ASSERT_TRUE(savePublicConfig({0, 1}, "public.xml"));
  EXPECT_EQ(slurp("public.xml"), fixture("config_compressed.xml"));
  ASSERT_TRUE(savePublicConfig({1, 0}, "public.xml"));
  EXPECT_EQ(slurp("public.xml"), fixture("config_ikarus.xml"));
}

// Every case makes loadAddonsManifest return false, but a false result does not empty the list. An
// addon read before the faulty element stays appended, so appended is 1 where the good addon comes
// first.
TEST_F(ContentCacheTest, BadManifestsAreNotUsed) {
  const std::string good = R"(<addon checksum="a" src="a.zip" unpack="a" size="1" />)";
  struct Case {
    std::string name;
    std::string text;  // empty: no file
    size_t appended;
  };
  const std::vector<Case> cases = {
      {"missing file", "", 0},
      {"malformed", "<downloader><addons>", 0},
      {"other root", "<manifest><addons /></manifest>", 0},
      {"no addons", "<downloader />", 0},
      {"foreign element", "<downloader><addons>" + good + "<file /></addons></downloader>", 1},
      {"addon lacks size", "<downloader><addons>" + good + R"(<addon checksum="b" src="b" unpack="b" /></addons></downloader>)", 1},
      {"size not a number", R"(<downloader><addons><addon checksum="b" src="b" unpack="b" size="x" /></addons></downloader>)", 0},
      {"addon lacks src", R"(<downloader><addons><addon checksum="b" unpack="b" size="1" /></addons></downloader>)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first so the missing-file case does not find the previous case's file.
    fs::remove("m.xml");
    if (!c.text.empty()) spit("m.xml", c.text);
    std::vector<AddonEntry> list;
    EXPECT_FALSE(loadAddonsManifest("m.xml", list));
    EXPECT_EQ(list.size(), c.appended);
  }
}

TEST(ContentCache, ClientDocuments) {
  std::vector<ScriptRecord> scripts = {{"scripts/client/main.nut", kSideClient}, {"shared/util.nut", kSideShared}};
  EXPECT_EQ(scriptsDocument(scripts), fixture("scripts.xml"));
  // An empty script list writes the self-closed element on one line.
  EXPECT_EQ(scriptsDocument({}), "<scripts />\n");

  std::vector<ModuleRecord> modules = {{"modules/a.dll", kSideClient}, {"modules/b.dll", kSideClient}};
  modules[0].md5 = "0123456789abcdef0123456789abcdef";
  // One module with an md5 and one with required false, so both optional parts of a module line
  // reach the fixture.
  modules[1].required = false;
  EXPECT_EQ(modulesDocument(modules), fixture("modules.xml"));
}

// A full build with compression: the public config, the console listing, the manifest and the
// script archive, each checked against the others.
TEST_F(ServerCacheTest, BuildsTheCache) {
  server->config->resources = {"Addons/MyWorld.VDF", "Addons/Textures.vdf"};
  server->config->compress = true;
  ASSERT_TRUE(build()) << console();
  EXPECT_TRUE(server->dataArchiveReady);
  EXPECT_EQ(slurp("cache/public/config.xml"), fixture("config_compressed.xml"));

  // The listing.
  const std::string expected = "Generating cache for:\n+ Addons/MyWorld.VDF\n+ Addons/Textures.vdf\nLoaded elements:\n"
                               "+ myworld.vdf: " + fileChecksum("Addons/MyWorld.VDF") + "\n"
                               "+ textures.vdf: " + fileChecksum("Addons/Textures.vdf") + "\n";
  // The console first lists each resource to pack, then each packed addon by its unpack name with
  // the source file's checksum.
  EXPECT_EQ(console().substr(0, expected.size()), expected);
  EXPECT_NE(console().find("Summary: 0.000"), std::string::npos) << console();

  // The manifest lists both packed addons.
  std::vector<AddonEntry> manifest;
  ASSERT_TRUE(loadAddonsManifest("cache/internal/addons.xml", manifest));
  ASSERT_EQ(manifest.size(), 2u);
  EXPECT_EQ(manifest[0].src, "myworld.vdf.zip");
  // The manifest's size is the size of the zip on disk, not of the source.
  EXPECT_EQ(manifest[0].size, fs::file_size("cache/addons/myworld.vdf.zip"));

  // The script archive opens with the key and holds every entry in order.
  ZipReader r;
  ASSERT_TRUE(r.openFile("cache/internal/data.bin", server->archiveKey)) << r.error();
  EXPECT_TRUE(r.zippedCentralDirectory());
  // Client scripts come first in list order, each stored as "scripts/" plus its own path, hence
  // the doubled scripts/scripts/. The four documents follow.
  const std::vector<std::string> names = {"scripts/scripts/client/main.nut", "scripts/scripts/client/hud.nut",
                                          "scripts.xml", "modules.xml", "ids/mds.xml", "ids/faceani.xml"};
  ASSERT_EQ(r.entries().size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& e = r.entries()[i];
    SCOPED_TRACE(e.name);
    EXPECT_EQ(e.name, names[i]);
    EXPECT_EQ(e.method, 93);
    EXPECT_EQ(e.versionMadeBy, 0x0A2D);
    EXPECT_EQ(e.flags & 0x2800, 0x2800);
    // All three times of every entry are 1, so the archive carries no build time.
    EXPECT_EQ(e.modified, 1);
    EXPECT_EQ(e.accessed, 1);
    EXPECT_EQ(e.created, 1);
  }
  std::string text;
  ASSERT_TRUE(r.read(0, text));
  ASSERT_FALSE(text.empty());
  // Script entries are stored scrambled: the first byte is p, from print, XORed with the key's
  // first byte and then raised by 2. unscrambleWithKey undoes this.
  EXPECT_EQ(static_cast<unsigned char>(text[0]),
            static_cast<unsigned char>(('p' ^ server->archiveKey[0]) + 2));
  unscrambleWithKey(text, server->archiveKey);
  EXPECT_EQ(text, "print(\"main\");\n");
  // Only script entries are scrambled; the documents read back as plain text.
  ASSERT_TRUE(r.read(2, text));
  EXPECT_EQ(text, "<scripts>\n    <src>scripts/client/main.nut</src>\n    <src>scripts/client/hud.nut</src>\n</scripts>\n");
  ASSERT_TRUE(r.read(3, text));
  // required is written as 1 for a record that keeps its default.
  EXPECT_EQ(text, "<modules>\n    <module src=\"modules/client.dll\" required=\"1\" />\n</modules>\n");
  ASSERT_TRUE(r.read(4, text));
  // The mds and faceani entries are the registries' own writeXml output.
  EXPECT_EQ(text, server->mdsRegistry->writeXml());
  ASSERT_TRUE(r.read(5, text));
  EXPECT_EQ(text, server->faceAniRegistry->writeXml());
}

// While cache/internal/addons.xml exists, packing is skipped and the manifest is used as it
// stands, even though Textures.vdf was added to resources. addons therefore stays at one entry and
// the zip keeps its write time.
TEST_F(ServerCacheTest, SecondStartReusesTheManifest) {
  server->config->resources = {"Addons/MyWorld.VDF"};
  ASSERT_TRUE(build()) << console();
  const auto stamp = fs::last_write_time("cache/addons/myworld.vdf.zip");
  // Cleared so the second build's output is read alone.
  console_.str("");

  // A new Server over the same folder stands for a restart.
  server = std::make_unique<Server>(*log_);
  server->scriptHost = std::make_unique<ScriptHost>();
  server->config->resources = {"Addons/MyWorld.VDF", "Addons/Textures.vdf"};
  ASSERT_TRUE(build()) << console();
  EXPECT_EQ(console().find("Generating cache for:"), std::string::npos) << console();
  EXPECT_EQ(console().substr(0, 17), "Loaded elements:\n");
  ASSERT_EQ(server->addons.size(), 1u) << "the manifest is used unchanged";
  EXPECT_EQ(fs::last_write_time("cache/addons/myworld.vdf.zip"), stamp);
}

TEST_F(ServerCacheTest, NoResources) {
  ASSERT_TRUE(build()) << console();
  // With no resources the whole output is these three lines, and an empty manifest is still
  // written.
  EXPECT_EQ(console(), "Generating cache for:\nLoaded elements:\nSummary: 0 MB\n");
  EXPECT_EQ(slurp("cache/internal/addons.xml"), fixture("addons_empty.xml"));
}

TEST_F(ServerCacheTest, PackingFailures) {
  struct Case {
    std::vector<std::string> resources;
    std::string message;
  };
  spit("Other/MYWORLD.vdf", "x");
  for (const auto& c : std::vector<Case>{{{"Addons/MyWorld.VDF", "Other/MYWORLD.vdf"}, "[error] Duplicate addon name: Other/MYWORLD.vdf!\n"},
                                         {{"Addons/gone.vdf"}, "[error] Failed to pack addon: Addons/gone.vdf!\n"}}) {
    console_.str("");
    server->config->resources = c.resources;
    EXPECT_FALSE(build());
    EXPECT_NE(console().find(c.message), std::string::npos) << console();
    EXPECT_FALSE(server->dataArchiveReady);
  }
}

// Without compression a lost manifest is rebuilt over the earlier copies.
TEST_F(ServerCacheTest, RepackWithoutCompressionAfterTheManifestWasDeleted) {
  server->config->resources = {"Addons/MyWorld.VDF"};
  server->config->compress = false;
  ASSERT_TRUE(build()) << console();
  // Deleting the manifest makes the next build pack again. The source is changed so the check
  // proves the copy was rewritten.
  fs::remove("cache/internal/addons.xml");
  spit("Addons/MyWorld.VDF", "changed");
  console_.str("");
  // Emptied, as a new server would start, before the second build.
  server->addons.clear();
  ASSERT_TRUE(build()) << console();
  EXPECT_NE(console().find("Generating cache for:"), std::string::npos);
  EXPECT_EQ(slurp("cache/addons/myworld.vdf"), "changed");
  // Without compression the public config matches the plain fixture.
  EXPECT_EQ(slurp("cache/public/config.xml"), fixture("config_plain.xml"));
}

// The first build reads the client scripts; later ones take the texts kept
// since (a reload's), whatever the files hold now.
TEST_F(ServerCacheTest, RebuildsTakeTheKeptTexts) {
  // The first build reads both files and keeps their texts with textRead set.
  ASSERT_TRUE(build()) << console();
  auto& scripts = server->scriptHost->clientScripts;
  EXPECT_TRUE(scripts[0].textRead && scripts[1].textRead);
  EXPECT_EQ(scripts[1].text, "local hud = {};\n");
  // Now one file is gone, the other is broken, and main's kept text is changed. The rebuild still
  // succeeds from the kept texts alone and logs nothing.
  fs::remove("scripts/client/hud.nut");
  spit("scripts/client/main.nut", "broken {");
  scripts[0].text = "print(\"kept\");\n";
  console_.str("");
  EXPECT_TRUE(server->generateScriptCache()) << console();
  EXPECT_EQ(console(), "");
  EXPECT_EQ(archivedScripts(server->archiveKey),
            (std::map<std::string, std::string>{{"scripts/client/main.nut", "print(\"kept\");\n"},
                                                {"scripts/client/hud.nut", "local hud = {};\n"}}));
}

// At start a client script that cannot be read fails the build, naming it.
TEST_F(ServerCacheTest, AnUnreadableScriptFailsTheFirstBuild) {
  // Before the first build no text is kept, so a missing file fails the build, and neither
  // data.bin nor its .tmp is left.
  fs::remove("scripts/client/hud.nut");
  EXPECT_FALSE(build());
  EXPECT_EQ(console().substr(console().find("[error]")),
            "[error] Failed to prepare scripts!\n"
            "[error] Cannot read scripts/client/hud.nut (No such file or directory)\n");
  EXPECT_FALSE(server->dataArchiveReady);
  EXPECT_FALSE(fs::exists("cache/internal/data.bin"));
  EXPECT_FALSE(fs::exists("cache/internal/data.bin.tmp"));
}

// A rebuild that fails says where and why, and leaves the last archive and
// manifest whole and served; the next one that can write puts the new ones in
// place. A full disk is a link to /dev/full where the new file is written.
TEST_F(ServerCacheTest, AFailedRebuildKeepsTheLastArchiveServed) {
  // Each obstacle sits on the .tmp path the new file is first written to. A folder makes opening
  // fail, and a link to /dev/full makes writing fail for lack of space. The manifest case shows
  // that generateScriptCache also rewrites addons.xml.
  struct Case {
    const char* name;
    const char* obstacle;
    std::function<void()> obstruct;
    std::string lines;
  } cases[] = {
      {"a folder where the new archive is written", "cache/internal/data.bin.tmp",
       [] { fs::create_directory("cache/internal/data.bin.tmp"); },
       "[error] Failed to create script cache! (cache/internal/data.bin: Is a directory)\n"},
      {"a full disk under the archive", "cache/internal/data.bin.tmp",
       [] { fs::create_symlink("/dev/full", "cache/internal/data.bin.tmp"); },
       "[error] Failed to create script cache!\n"
       "[error] Cannot write cache/internal/data.bin (No space left on device)\n"},
      {"a full disk under the manifest", "cache/internal/addons.xml.tmp",
       [] { fs::create_symlink("/dev/full", "cache/internal/addons.xml.tmp"); },
       "[error] Failed to generate cache metadata!\n"
       "[error] Cannot write cache/internal/addons.xml (No space left on device)\n"},
  };
  server->config->resources = {"Addons/Textures.vdf"};
  ASSERT_TRUE(build()) << console();
  int version = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = slurp("cache/internal/data.bin");
    const std::string manifest = slurp("cache/internal/addons.xml");
    ASSERT_NE(manifest.find("textures.vdf"), std::string::npos);
    // A new text per case, so the archive read at the end can only come from this case's
    // successful rebuild.
    server->scriptHost->clientScripts[0].text = "v" + std::to_string(++version);
    c.obstruct();
    console_.str("");
    EXPECT_FALSE(server->generateScriptCache());
    EXPECT_EQ(console(), c.lines);
    // The failure keeps the last archive marked as ready.
    EXPECT_TRUE(server->dataArchiveReady);
    // Not the link to /dev/full (which would read as endless zeros).
    ASSERT_FALSE(fs::is_symlink("cache/internal/addons.xml"));
    EXPECT_EQ(slurp("cache/internal/data.bin"), archive);
    EXPECT_EQ(slurp("cache/internal/addons.xml"), manifest);
    // With the obstacle gone, the same rebuild succeeds and puts the new files in place.
    fs::remove(c.obstacle);
    EXPECT_TRUE(server->generateScriptCache()) << console();
    EXPECT_EQ(archivedScripts(server->archiveKey)["scripts/client/main.nut"], "v" + std::to_string(version));
  }
}

// What start-up writes (the public config.xml, the packed addons) is kept as
// the last run left it when the disk is full, and the start fails saying
// which file and why.
TEST_F(ServerCacheTest, AFullDiskAtStartKeepsTheLastFiles) {
  struct Case {
    const char* name;
    const char* file;
    std::string lines;
  } cases[] = {
      {"the public config.xml", "cache/public/config.xml",
       "[error] Failed to generate server configuration metadata!\n"
       "[error] Cannot write cache/public/config.xml (No space left on device)\n"},
      {"a packed addon", "cache/addons/myworld.vdf.zip",
       "[error] Failed to pack addon: Addons/MyWorld.VDF!\n"
       "[error] Cannot write cache/addons/myworld.vdf.zip (No space left on device)\n"},
  };
  server->config->resources = {"Addons/MyWorld.VDF"};
  server->config->compress = true;
  ASSERT_TRUE(build()) << console();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = slurp(c.file);
    ASSERT_FALSE(before.empty());
    fs::remove("cache/internal/addons.xml");  // the addons are packed again
    // Each case starts a new server, as a restart. With the manifest removed the addon is packed
    // again, so both files of the table are written anew.
    server = std::make_unique<Server>(*log_);
    server->scriptHost = std::make_unique<ScriptHost>();
    server->config->resources = {"Addons/MyWorld.VDF"};
    server->config->compress = true;
    const std::string obstacle = std::string(c.file) + ".tmp";
    // The link sits where the new file is first written, so the write runs out of space.
    fs::create_symlink("/dev/full", obstacle);
    console_.str("");
    EXPECT_FALSE(build());
    const size_t error = console().find("[error]");
    // When no error is logged the whole console is compared, so the failure shows what was said
    // instead.
    EXPECT_EQ(error == std::string::npos ? console() : console().substr(error), c.lines);
    // The file in place must still be the regular file from the first build.
    ASSERT_FALSE(fs::is_symlink(c.file));
    EXPECT_EQ(slurp(c.file), before);
    fs::remove(obstacle);
  }
}

// The compressor's working memory refused while a changed client script is
// built into the download (a block of some MiB for a 300 KB script) is a
// shortage like any other: said once with the file and why, tried again at
// each tick with the last archive served meanwhile, and built by the first
// tick that finds memory; a shortage after that is said again.
TEST_F(ServerCacheTest, ACompressorShortageIsSaidOnceAndTriedAgainAtTheNextTick) {
  if (!failing_malloc::available()) GTEST_SKIP() << "malloc cannot be replaced in this build";
  // The host gets the logger, so its reload messages reach console() too.
  server->scriptHost = std::make_unique<ScriptHost>(*log_);
  ScriptHost& host = *server->scriptHost;
  ScriptRecord client("scripts/client/main.nut", kSideClient);
  client.reload = true;
  // One client script with reload set, so a change to it is picked up by processReloads.
  ASSERT_TRUE(appendScript(host.clientScripts, host.clientScriptIndex, client));
  uint64_t now = 1000;
  // The host reads time through clock, so ticks are moved forward by hand through now.
  host.clock = [&] { return now; };
  bool memoryShort = false;
  int rebuilds = 0;
  // The hook counts rebuilds and, while memoryShort is set, refuses large allocations during the
  // rebuild only. Disarm lifts the refusal on every exit from the hook, a thrown one included.
  host.hooks.rebuildScriptCache = [&] {
    struct Disarm {
      ~Disarm() { failing_malloc::disarm(); }
    } disarm;
    ++rebuilds;
    if (memoryShort) failing_malloc::failAbove(1 << 20);  // the script's text and the buffers stay below
    server->generateScriptCache();
  };
  ASSERT_TRUE(host.init(false)) << console();
  host.watcher.reset();  // changes are fed by hand here
  // The first build runs with memory available, so before holds an archive that must be kept.
  ASSERT_TRUE(build()) << console();
  const std::string before = slurp("cache/internal/data.bin");

  std::string big;
  while (big.size() < 300 * 1024) big += "// " + std::to_string(big.size() * 2654435761u) + " abcdefghijklmnopqrstuvwxyz\n";
  spit("scripts/client/main.nut", big);
  host.onFileChanged("scripts/client/main.nut");
  memoryShort = true;
  console_.str("");
  const std::string said =
      "[error] Cannot write cache/internal/data.bin (not enough memory)\n"
      "[error] Rebuilding the client content failed (not enough memory); it is tried again at the next tick\n";
  // Each tick after the quiet period retries the rebuild, so rebuilds equals tick, yet the console
  // keeps only the two lines said on the first tick. The last archive stays ready and byte for
  // byte the same, and no .tmp is left.
  for (int tick = 1; tick <= 3; ++tick) {
    SCOPED_TRACE("tick " + std::to_string(tick));
    now += ScriptHost::kReloadQuietMs;
    host.processReloads();
    EXPECT_EQ(rebuilds, tick);
    EXPECT_TRUE(failing_malloc::failed()) << "the compressor was refused";
    EXPECT_EQ(console(), said);
    EXPECT_TRUE(server->dataArchiveReady);
    EXPECT_EQ(slurp("cache/internal/data.bin"), before);
    EXPECT_FALSE(fs::exists("cache/internal/data.bin.tmp"));
  }
  memoryShort = false;
  // Only 16 ms on, the pending retry runs at the next tick without another quiet period, and this
  // time it builds with nothing more logged.
  now += 16;
  host.processReloads();
  EXPECT_EQ(rebuilds, 4);
  EXPECT_EQ(console(), said);
  EXPECT_EQ(archivedScripts(server->archiveKey)["scripts/client/main.nut"], big);
  // Nothing is pending any more, so another tick does not rebuild.
  now += 16;
  host.processReloads();
  EXPECT_EQ(rebuilds, 4) << "built: nothing is left to try";

  // A later shortage is a new one: said again, once.
  big += "// changed\n";
  spit("scripts/client/main.nut", big);
  host.onFileChanged("scripts/client/main.nut");
  memoryShort = true;
  console_.str("");
  for (int tick = 1; tick <= 2; ++tick) {
    SCOPED_TRACE("later tick " + std::to_string(tick));
    now += ScriptHost::kReloadQuietMs;
    host.processReloads();
    EXPECT_EQ(rebuilds, 4 + tick);
    EXPECT_EQ(console(), said);
  }
  memoryShort = false;
  now += 16;
  host.processReloads();
  EXPECT_EQ(archivedScripts(server->archiveKey)["scripts/client/main.nut"], big);
}

// At start the same shortage while an addon is packed fails the start,
// saying which file and why.
TEST_F(ServerCacheTest, ACompressorShortageWhilePackingFailsTheStart) {
  if (!failing_malloc::available()) GTEST_SKIP() << "malloc cannot be replaced in this build";
  server->config->resources = {"Addons/MyWorld.VDF"};  // 300 KB
  server->config->compress = true;
  // Armed around the whole start so the addon's compression is refused. This is the first start,
  // so there is no earlier zip, and neither it nor its .tmp may exist afterwards.
  failing_malloc::failAbove(1 << 20);
  const bool built = build();
  failing_malloc::disarm();
  EXPECT_FALSE(built);
  const size_t error = console().find("[error]");
  EXPECT_EQ(error == std::string::npos ? console() : console().substr(error),
            "[error] Failed to pack addon: Addons/MyWorld.VDF!\n"
            "[error] Cannot write cache/addons/myworld.vdf.zip (not enough memory)\n");
  EXPECT_FALSE(fs::exists("cache/addons/myworld.vdf.zip"));
  EXPECT_FALSE(fs::exists("cache/addons/myworld.vdf.zip.tmp"));
}

// Whichever allocation of a rebuild fails, the last archive stays whole and
// served, and no temporary file is left behind.
TEST_F(ServerCacheTest, EachAllocationOfARebuildFailingInTurnKeepsTheLastArchive) {
  namespace fa = failing_allocations;
  ASSERT_TRUE(build()) << console();
  const std::string before = slurp("cache/internal/data.bin");
  // The changed text gives every run a new archive to write.
  server->scriptHost->clientScripts[0].text = "changed";
  bool allocationFailed = true;
  long n = 0;
  // Sweeps the failing allocation: run n lets n allocations through and fails the next one. The
  // sweep ends at the first run in which no allocation failed, or after 5000 runs.
  for (; n < 5000 && allocationFailed; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    bool built = false;
    fa::failAfterOnThisThread(n);
    try {
      // A refused allocation may surface as bad_alloc or as a false result; both are accepted, and
      // the checks below hold either way.
      built = server->generateScriptCache();
    } catch (const std::bad_alloc&) {
    }
    allocationFailed = fa::failed();
    fa::disarm();
    EXPECT_TRUE(server->dataArchiveReady);
    if (allocationFailed) {
      EXPECT_FALSE(built);
      EXPECT_EQ(slurp("cache/internal/data.bin"), before);
    } else {
      EXPECT_TRUE(built) << console();
    }
    // No .tmp file of any kind may remain in cache/internal after any run.
    for (const auto& entry : fs::directory_iterator("cache/internal"))
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
    // Stops at the first run that broke a check, so one fault is not reported thousands of times.
    if (HasFailure()) break;
  }
  EXPECT_FALSE(allocationFailed) << "the last row still failed an allocation";
  // Guards against a sweep that ends too soon to have reached the rebuild's allocations.
  EXPECT_GT(n, 50) << "a rebuild makes more allocations than that";
  // The last run, with no refused allocation, wrote the new text.
  EXPECT_EQ(archivedScripts(server->archiveKey)["scripts/client/main.nut"], "changed");
}

// Each build is known by its file: a download of it tells which client
// scripts' revision it holds.
TEST_F(ServerCacheTest, EachBuildIsKnownByItsFile) {
  // The build records the identity of the data.bin it wrote. revisionOf gives the revision
  // recorded for a known identity and 0 for an unknown one.
  ASSERT_TRUE(build()) << console();
  const platform::FileIdentity first = platform::fileIdentity("cache/internal/data.bin");
  ASSERT_TRUE(first.known());
  // The first build is recorded as revision 0.
  EXPECT_EQ(server->archiveBuilds.revisionOf(first), 0u);
  ArchiveBuilds builds;
  std::vector<platform::FileIdentity> files;
  // Adding kKept + 1 builds pushes the first one out, since only the last kKept are held.
  for (uint64_t revision = 1; revision <= ArchiveBuilds::kKept + 1; ++revision) {
    files.push_back(platform::FileIdentity{1, revision, 10, 20});
    builds.add(files.back(), revision);
  }
  EXPECT_EQ(builds.revisionOf(files[0]), 0u) << "the oldest gave way";
  for (uint64_t i = 1; i < files.size(); ++i) EXPECT_EQ(builds.revisionOf(files[i]), i + 1);
  // An identity differing in a single field is unknown, so all fields take part in the match.
  EXPECT_EQ(builds.revisionOf(platform::FileIdentity{1, 2, 10, 21}), 0u) << "another file of the same inode";
  // A default-constructed identity gives 0 as well.
  EXPECT_EQ(builds.revisionOf(platform::FileIdentity{}), 0u);
}

// A plain file named cache blocks every folder under it. The public config fails with the system's
// reason on a line of its own, while the script cache gives path and reason on one line.
TEST_F(ServerCacheTest, UnwritableCacheFails) {
  spit("cache", "a file where the folder should be");
  EXPECT_FALSE(server->writePublicConfig());
  EXPECT_EQ(console(),
            "[error] Failed to generate server configuration metadata!\n"
            "[error] Cannot write cache/public/config.xml (Not a directory)\n");
  console_.str("");
  EXPECT_FALSE(server->generateScriptCache());
  EXPECT_EQ(console(), "[error] Failed to create script cache! (cache/internal/data.bin: Not a directory)\n");
}
