// The content entries of config.xml, read through ServerConfig::load in a
// fresh copy of the fixture folder tests/server/fixtures/content.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "foundation/logger.h"
#include "server/server.h"
#include "server/startup_failure.h"
#include "work_dir_test.h"
#include "world/daedalus_registry.h"

namespace fs = std::filesystem;

namespace {

const std::string kHeader =
    "<server>\n"
    "<config public=\"false\" host_name=\"Test\" max_slots=\"4\" port=\"28970\" />\n"
    "<master url=\"https://master.example.net\" />\n";

// A server in a copy of the fixture folder, made the current directory.
class ContentTest : public WorkDirTest {
protected:
  // Runs the base SetUp first, since dir_ must exist before the fixture is copied into it. It then
  // empties the static registries and makes a fresh Server with its own ScriptHost, so every test
  // loads into empty script, module and item lists.
  void SetUp() override {
    WorkDirTest::SetUp();
    // Recursive, because the entries name files by paths relative to the current directory that
    // sit in subfolders of the fixture, such as sub, cycle, data, names, ways, mods, scripts and
    // addons.
    fs::copy(fs::path(HARROWMERE_SOURCE_DIR) / "tests/server/fixtures/content", dir_, fs::copy_options::recursive);
    // DaedalusRegistry and AniTable are reached through static calls and keep their entries across
    // tests. Without this clear, counts such as countItems() would include what an earlier test
    // loaded.
    DaedalusRegistry::clear();
    AniTable::clear();
    // The server logs through log_, so every line a load writes is what console() returns.
    Server::instance = std::make_unique<Server>(*log_);
    Server::instance->scriptHost = std::make_unique<ScriptHost>();
  }
  void TearDown() override {
    // The server is dropped while the registries it loaded into and the working folder still
    // exist. The registries are then cleared again so the next test starts empty.
    Server::instance.reset();
    DaedalusRegistry::clear();
    AniTable::clear();
    WorkDirTest::TearDown();
  }

  // Loads config.xml made of the header and `entries` (which start on line 4);
  // true when it loaded without an error.
  bool load(const std::string& entries) {
    // Rewritten on each call, so one test may load several documents; the closing tag follows the
    // entries on a line of its own.
    write("config.xml", kHeader + entries + "\n</server>\n");
    try {
      // Only StartupFailure is caught, so any other exception leaves load and fails the test. A
      // failing load leaves what it logged on the console for the caller to compare.
      Server::instance->config->load("config.xml");
      return true;
    } catch (const StartupFailure& failure) {
      // The document holding the faulty entry, or the file it names.
      EXPECT_EQ(std::string(failure.what()).rfind("error in ", 0), 0u) << failure.what();
      return false;
    }
  }

  Server& server() { return *Server::instance; }
  ScriptHost& host() { return *Server::instance->scriptHost; }
};

// One row of the table below. what names the case in failure output, entries is the body written
// after the header, and log is the whole console text the failed load must leave, line breaks
// included.
struct BrokenEntry {
  const char* what;
  const char* entries;  // from line 4 of config.xml
  const char* log;
};
// Lets googletest print a failing row by its description instead of dumping the struct's bytes.
void PrintTo(const BrokenEntry& row, std::ostream* os) { *os << row.what; }

// The content fixture, run once per row of kBrokenEntries.
class ContentMessages : public ContentTest, public ::testing::WithParamInterface<BrokenEntry> {};

}  // namespace

// Every row must make load return false, even rows whose only line is a [warn], such as a missing
// data or mds list. It must also log exactly its text and nothing else, so an extra warning or a
// changed line fails the row.
TEST_P(ContentMessages, EndsStartUpWithExactLines) {
  const BrokenEntry& row = GetParam();
  EXPECT_FALSE(load(row.entries)) << row.what;
  EXPECT_EQ(console(), row.log) << row.what;
}

// clang-format off
const BrokenEntry kBrokenEntries[] = {
  // <import>
  {"import without src", "<import />", "[error] import: missing source!\nMissing syntax: <import src=\"path\" /> (File: config.xml Line: 4)\n"},
  {"import of a missing file", "\n<import src=\"sub/none.xml\" />", "[error] import: source file 'sub/none.xml' doesn't exist! (File: config.xml Line: 5)\n"},
  {"missing file named by an imported document", "<import src=\"sub/missing_import.xml\" />",
   "[error] import: source file 'sub/nowhere.xml' doesn't exist! (File: sub/missing_import.xml Line: 4)\n"},
  {"import of a broken document", "<import src=\"sub/broken.xml\" />", "[error] Cannot load sub/broken.xml. Error: Error reading end tag. (File: sub/broken.xml Line: 1 Column: 29)\n"},
  {"import without <server>", "<import src=\"sub/no_root.xml\" />", "[error] Root element didn't exist!\nMissing syntax: <server>...</server>\n"},
  {"import of an empty document", "<import src=\"sub/empty.xml\" />", "[error] No element was found in sub/empty.xml!\n"},
  {"settings inside an import", "<import src=\"sub/world.xml\" />", "[error] Unknown element 'world'! (File: sub/world.xml Line: 4)\n"},
  {"import of a folder", "<import src=\"sub\" />", "[error] import: source file 'sub' isn't a regular file! (File: config.xml Line: 4)\n"},
  {"import cycle", "<import src=\"cycle/a.xml\" />", "[error] import: source file 'cycle/./a.xml' is already being read! (File: cycle/b.xml Line: 4)\n"},
  {"import of itself", "<import src=\"config.xml\" />", "[error] import: source file 'config.xml' is already being read! (File: config.xml Line: 4)\n"},
  // <resource>
  {"resource without vdf", "<resource />", "[error] addon: 'vdf' isn't set!\nMissing syntax: <resource ... vdf=\"addon_name.vdf\" /> (File: config.xml Line: 4)\n"},
  {"resource name too long",
   "<resource vdf=\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.vdf\" />",
   "[error] config: 'vdf' is longer than 128 chars!\nNode: <resource ... vdf=\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.vdf\" /> (File: config.xml Line: 4)\n"},
  {"resource missing", "<resource vdf=\"addons\\none.vdf\" />", "[error] resource: file 'addons/none.vdf' doesn't exist! (File: config.xml Line: 4)\n"},
  {"resource that is a device", "\n<resource vdf=\"/dev/zero\" />", "[error] resource: file '/dev/zero' isn't a regular file! (File: config.xml Line: 5)\n"},
  {"resource that is a folder", "<resource vdf=\"addons\" />", "[error] resource: file 'addons' isn't a regular file! (File: config.xml Line: 4)\n"},
  // <script>
  {"script that is a folder", "<script src=\"scripts\" type=\"server\" />", "[error] script: source file 'scripts' isn't a regular file! (File: config.xml Line: 4)\n"},
  {"script without src", "<script type=\"server\" />", "[error] script: missing source!\nMissing syntax: <script src=\"path\" /> (File: config.xml Line: 4)\n"},
  {"script without type", "<script src=\"scripts/main.nut\" />", "[error] script: missing type!\nMissing syntax: <script type=\"type\" /> (File: config.xml Line: 4)\n"},
  {"script of an unknown type", "<script src=\"scripts/main.nut\" type=\"both\" />", "[error] script: unknown type! (File: config.xml Line: 4)\n"},
  {"script missing", "<script src=\"scripts/none.nut\" type=\"server\" />", "[error] script: source file 'scripts/none.nut' doesn't exist! (File: config.xml Line: 4)\n"},
  // <module>
  {"module without src", "<module type=\"server\" />", "[error] module: missing source!\nMissing syntax: <module src=\"path\" /> (File: config.xml Line: 4)\n"},
  {"module without type", "<module src=\"mods/srv\" />", "[error] module: missing side type!\nMissing syntax: <module type=\"type\" /> (File: config.xml Line: 4)\n"},
  {"module of an unknown type", "<module src=\"mods/srv\" type=\"shared\" />", "[error] module: unknown side type! (File: config.xml Line: 4)\n"},
  {"required server module missing", "<module src=\"mods/none\" type=\"server\" />", "[error] module: source file 'mods/none.x64.so' doesn't exist! (File: config.xml Line: 4)\n"},
  {"required server module with a wrong checksum", "<module src=\"mods/srv\" type=\"server\" md5=\"00000000000000000000000000000000\" />",
   "[error] Checksum mismatch! Module: mods/srv.x64.so\n"},
  {"server module that is a folder", "<module src=\"scripts\" type=\"server\" md5=\"0\" />", "[error] module: source file 'scripts' isn't a regular file! (File: config.xml Line: 4)\n"},
  {"optional server module that is a device", "<module src=\"/dev/zero\" type=\"server\" required=\"no\" md5=\"0\" />", "[error] module: source file '/dev/zero' isn't a regular file! (File: config.xml Line: 4)\n"},
  // <data>
  {"data without src", "<data />", "[error] data -> mod: 'src' isn't set!\nMissing syntax: <data ... src=\"path\" /> (File: config.xml Line: 4)\n"},
  {"data file with an invalid item", "<data src=\"data/item_without_wear.xml\" />",
   "[warn] Failed to load data/item_without_wear.xml. Error: item -> element: 'wear' isn't set or is invalid\n\n"},
  {"data file that is no XML", "<data src=\"data/not_xml.xml\" />", "[warn] Failed to load data/not_xml.xml. Error: Error reading end tag.\n"},
  {"data file that is a folder", "<data src=\"data\" />", "[error] data -> mod: file 'data' isn't a regular file! (File: config.xml Line: 4)\n"},
  {"data file that is a device", "<data src=\"/dev/zero\" />", "[error] data -> mod: file '/dev/zero' isn't a regular file! (File: config.xml Line: 4)\n"},
  {"data file missing", "<data src=\"data/none.xml\" />", "[warn] Failed to load data/none.xml. Error: Failed to open file: No such file or directory\n"},
  // <mds> and <faceani>
  {"mds without src", "<mds />", "[error] mds -> mod: 'src' isn't set!\nMissing syntax: <mds ... src=\"path\" /> (File: config.xml Line: 4)\n"},
  {"mds list that is a folder", "<mds src=\"names\" />", "[error] mds -> mod: file 'names' isn't a regular file! (File: config.xml Line: 4)\n"},
  {"mds list missing", "<mds src=\"names/none.xml\" />", "[warn] Failed to load names/none.xml. Error: Failed to open file: No such file or directory\n"},
  {"mds list with an unknown element", "<mds src=\"names/mds_unknown_element.xml\" />", "[error] Unknown element 'overlay'! (Line: 4)\n"},
  {"faceani without src", "<faceani />", "[error] faceani -> mod: 'src' isn't set!\nMissing syntax: <faceani ... src=\"path\" /> (File: config.xml Line: 4)\n"},
  {"faceani list that is no XML", "<faceani src=\"data/not_xml.xml\" />", "[warn] Failed to load data/not_xml.xml. Error: Error reading end tag. (File: data/not_xml.xml Line: 1 Column: 13)\n"},
  {"faceani list of the wrong kind", "<faceani src=\"names/mds.xml\" />", "[error] Root element didn't exist!\nMissing syntax: <faceani>...</faceani>\n"},
  // <wayfile>
  {"wayfile without src", "<wayfile />", "[error] wayfile -> mod: 'src' isn't set!\nMissing syntax: <wayfile ... src=\"path\" /> (File: config.xml Line: 4)\n"},
  {"wayfile that is a folder", "<wayfile src=\"ways\" />", "[error] wayfile -> mod: file 'ways' isn't a regular file! (File: config.xml Line: 4)\n"},
  {"waypoint with a non-finite position", "<wayfile src=\"ways/bad_position.xml\" />",
   "[error] waypoint: missing position!\nMissing syntax: <waypoint x=0.0 y=0.0 z=0.0> (File: ways/bad_position.xml Line: 4)\n"},
};
// clang-format on
INSTANTIATE_TEST_SUITE_P(Table, ContentMessages, ::testing::ValuesIn(kBrokenEntries));

// Scripts go into one list per side, each with a path index. main.nut, typed SERVER with the case
// ignored and the backslash turned to a slash, joins the server list with side 1 and reload set.
// shared.nut joins both lists with side 2. main.nut again as shared adds only to the client list,
// since the server list already holds that path. client.nut gets side 0, and reload="maybe" leaves
// reload unset.
TEST_F(ContentTest, ScriptsAreListedPerSideOnce) {
  ASSERT_TRUE(load("<script src=\"scripts\\main.nut\" type=\"SERVER\" reload=\"yes\" />\n"
                   "<script src=\"scripts/shared.nut\" type=\"shared\" />\n"
                   "<script src=\"scripts/main.nut\" type=\"shared\" />\n"
                   "<script src=\"scripts/client.nut\" type=\"client\" reload=\"maybe\" />\n"
                   "<import src=\"sub/extra.xml\" />\n"
                   "<script src=\"sub/a.nut\" type=\"client\" />\n"));
  // Neither the repeated path, the unknown reload word nor the import draws a warning.
  EXPECT_EQ(console(), "");
  // Renders each record as path:side plus R when reload is set, so a whole list compares as one
  // string.
  auto paths = [](const std::vector<ScriptRecord>& list) {
    std::string out;
    for (const auto& r : list) out += r.path + ":" + std::to_string(r.side) + (r.reload ? "R " : " ");
    return out;
  };
  EXPECT_EQ(paths(host().serverScripts), "scripts/main.nut:1R scripts/shared.nut:2 ");
  EXPECT_EQ(paths(host().clientScripts), "scripts/shared.nut:2 scripts/main.nut:2 scripts/client.nut:0 sub/a.nut:0 ");
  // Each index maps a path to its position in its own list. sub/a.nut is the fourth client script,
  // so 3; shared.nut is the second server script, so 1.
  EXPECT_EQ(host().clientScriptIndex.at("sub/a.nut"), 3u);
  EXPECT_EQ(host().serverScriptIndex.at("scripts/shared.nut"), 1u);
  // The imported document's other entries.
  EXPECT_EQ(server().config->resources, std::vector<std::string>{"sub/../addons/extra.vdf"});
  ASSERT_EQ(host().clientModules.size(), 1u);
  EXPECT_EQ(host().clientModules[0].path, "sub/../mods/client_mod.dll");
  // Kept as written, in upper case, while a server module's md5 is lowered, as the next test
  // shows.
  EXPECT_EQ(host().clientModules[0].md5, "ABC");  // client modules are not examined
  EXPECT_NE(DaedalusRegistry::findItem("ITFO_APPLE"), nullptr);  // <data> is read from the working folder
}

// Server modules get the .x64.so suffix unless the path already ends with it. opt.x64.so is
// optional with a wrong checksum and absent is optional and missing, so each is warned about and
// dropped. absent again, without md5, is listed with no warning. srv.x64.so with required="10" is
// listed as required, so the same file appears twice.
TEST_F(ContentTest, ServerModulesChecksumsAndSuffix) {
  ASSERT_TRUE(load("<module src=\"mods/srv\" type=\"Server\" md5=\"12609F0006285EBB7EB6726B4DDFAD4D\" />\n"
                   "<module src=\"mods/opt.x64.so\" type=\"server\" required=\"no\" md5=\"00\" />\n"
                   "<module src=\"mods/absent\" type=\"server\" required=\"false\" md5=\"00\" />\n"
                   "<module src=\"mods/absent\" type=\"server\" required=\"0\" />\n"
                   "<module src=\"mods/srv.x64.so\" type=\"server\" required=\"10\" />\n"
                   "<module src=\"mods\\client\" type=\"client\" required=\"sure\" />\n"));
  // Exactly two warnings: the optional module that is missing but has no md5 draws none.
  EXPECT_EQ(console(),
            "[warn] optional module: mods/opt.x64.so won't be loaded because checksum is incorrect\n"
            "[warn] optional module: mods/absent.x64.so doesn't exists\n");
  const auto& mods = host().serverModules;
  ASSERT_EQ(mods.size(), 3u);
  EXPECT_EQ(mods[0].path, "mods/srv.x64.so");
  // Upper-case hex from the config is stored lower-cased.
  EXPECT_EQ(mods[0].md5, "12609f0006285ebb7eb6726b4ddfad4d");
  EXPECT_TRUE(mods[0].required);
  EXPECT_EQ(mods[0].side, kSideServer);
  EXPECT_EQ(mods[1].path, "mods/absent.x64.so");  // optional without checksum: listed anyway
  EXPECT_FALSE(mods[1].required);
  EXPECT_TRUE(mods[2].required);
  ASSERT_EQ(host().clientModules.size(), 1u);
  EXPECT_EQ(host().clientModules[0].path, "mods/client");  // no suffix on the client side
  EXPECT_TRUE(host().clientModules[0].required);           // a wrong word leaves the default
  EXPECT_EQ(host().clientModules[0].side, kSideClient);
}

// The faceani list without a layer logs an error, yet load still returns true, unlike the errors
// in the table. Its Line: 3 counts lines inside that list, and the message has no File: part.
TEST_F(ContentTest, GameDataNamesAndWaypointsAreLoaded) {
  ASSERT_TRUE(load("<data src=\"data/game.xml\" />\n"
                   "<mds src=\"names/mds.xml\" />\n"
                   "<faceani src=\"names/faceani.xml\" />\n"
                   "<faceani src=\"names/faceani_without_layer.xml\" />\n"
                   "<wayfile src=\"ways/village.xml\" />\n"));
  EXPECT_EQ(console(),
            "[error] ani -> mod: 'layer' isn't set properly!\nMissing syntax: <ani ... layer=\"int\" /> (Line: 3)\n");
  // The data file adds one NPC and two items.
  EXPECT_EQ(DaedalusRegistry::countNpcs(), 1u);
  EXPECT_EQ(DaedalusRegistry::countItems(), 2u);  // the twin with a taken index still counts
  EXPECT_EQ(DaedalusRegistry::findItemByIndex(1002)->name, "ITFO_APPLE");
  EXPECT_EQ(AniTable::findId("HUMANS.MDS", "S_RUN"), 1);
  EXPECT_GE(server().mdsRegistry->indexOf("humans_relaxed.mds"), 0);
  // T_EAT takes its layer from a faceani list, S_ANGRY gives -1, and the registry holds three
  // entries in all.
  EXPECT_EQ(server().faceAniRegistry->layerOf("T_EAT"), 3);
  EXPECT_EQ(server().faceAniRegistry->layerOf("S_ANGRY"), -1);
  EXPECT_EQ(server().faceAniRegistry->size(), 3u);
  std::vector<Waypoint*> path;
  WayNet& net = *server().wayNet;
  // findPath fills path through its out parameter; the route from GATE to SQUARE holds two
  // waypoints.
  net.findPath("VILLAGE.ZEN", net.findWaypoint("VILLAGE.ZEN", "GATE"), net.findWaypoint("VILLAGE.ZEN", "SQUARE"), path);
  EXPECT_EQ(path.size(), 2u);
}

// The second call finds the PC_HERO the first one made and does nothing. That leaves one warning
// and one added NPC, beside the one from game.xml.
TEST_F(ContentTest, DefaultHeroWhenTheDataHasNone) {
  ASSERT_TRUE(load("<data src=\"data/game.xml\" />"));
  server().ensureDefaultHero();
  server().ensureDefaultHero();
  EXPECT_EQ(console(), "[warn] PC_HERO was not found in instances, creating default.\n");
  EXPECT_EQ(DaedalusRegistry::countNpcs(), 2u);
  // The hero made here has 40 max health.
  EXPECT_EQ(DaedalusRegistry::findNpc("PC_HERO")->max_health, 40);
}
