// Events, server functions and hot reload through the real server binary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "game_clients.h"
#include "network/packets/script_channel_packets.h"
#include "server_process.h"

namespace {

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The next script reload the client is sent, skipping the channel's other
// commands (kScriptChannel carries a subtype byte before the record).
std::optional<PacketScriptReload> nextClientReload(testclient::GameClient& client) {
  for (int i = 0; i < 20; ++i) {
    const auto packet = client.waitFor(packets::kScriptChannel, 3000);
    if (!packet) return std::nullopt;
    if (packet->bytes.size() < 2 || packet->bytes[1] != packets::kScriptReload) continue;
    NetStream s(packet->bytes.data() + 2, packet->bytes.size() - 2, false);
    PacketScriptReload reload;
    if (!reload.read(s)) return std::nullopt;
    return reload;
  }
  return std::nullopt;
}

// The ways editors and tools save a file, each writing `content` to the
// script `path` (below the server's folder) as one save.
struct SaveWay {
  const char* name;
  std::function<void(const std::filesystem::path& dir, const std::string& path, const std::string& content)> save;
};

void writeText(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

const std::vector<SaveWay>& saveWays() {
  namespace fs = std::filesystem;
  static const std::vector<SaveWay> ways = {
      {"written in place", [](const fs::path& dir, const std::string& path,
                              const std::string& content) { writeText(dir / path, content); }},
      {"renamed over it from its folder",
       [](const fs::path& dir, const std::string& path, const std::string& content) {
         const fs::path temp = (dir / path).parent_path() / ".save.tmp";
         writeText(temp, content);
         fs::rename(temp, dir / path);
       }},
      {"renamed over it from a subfolder",
       [](const fs::path& dir, const std::string& path, const std::string& content) {
         const fs::path temp = (dir / path).parent_path() / "drafts" / fs::path(path).filename();
         writeText(temp, content);
         fs::rename(temp, dir / path);
       }},
      {"sed -i", [](const fs::path& dir, const std::string& path,
                    const std::string& content) {
         // The script is one line; sed writes a file of its own and renames it.
         const std::string line = content.substr(0, content.find('\n'));
         const std::string command = "sed -i 's/.*/" + line + "/' '" + (dir / path).string() + "'";
         ASSERT_EQ(std::system(command.c_str()), 0) << command;
       }},
      {"deleted and written anew",
       [](const fs::path& dir, const std::string& path, const std::string& content) {
         fs::remove(dir / path);
         writeText(dir / path, content);
       }},
  };
  return ways;
}

// A folder beside the server's working folder, outside it (a release folder,
// a game mode's own checkout); removed at the end.
struct OutsideFolder {
  std::filesystem::path path;
  explicit OutsideFolder(const ServerProcess& server) : path(server.dir().string() + "-outside") {}
  ~OutsideFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

TEST(ScriptEventsE2ETest, EveryWayOfSavingAServerScriptReloadsItOnce) {
  ServerProcess server;
  server.writeFile("scripts/live.nut", "print(\"live-v0\")\n");
  server.writeConfig("  <script src=\"scripts/live.nut\" type=\"server\" reload=\"true\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  int version = 0;
  for (const SaveWay& way : saveWays()) {
    const std::string marker = "live-v" + std::to_string(++version);
    way.save(server.dir(), "scripts/live.nut", "print(\"" + marker + "\")\n");
    EXPECT_TRUE(server.waitForOutput(marker + "\n", 5000)) << way.name << "\n" << server.output();
  }
  EXPECT_EQ(server.stop(SIGINT), 0);
  const std::string out = server.output();
  for (int v = 1; v <= version; ++v)
    EXPECT_EQ(countOf(out, "live-v" + std::to_string(v) + "\n"), 1u) << saveWays()[v - 1].name << "\n" << out;
}

// Paths are relative to the document that names them, so "./" and "../"
// come naturally; each form reloads its script on every way of saving.
TEST(ScriptEventsE2ETest, AScriptPathInAnyFormReloadsOnEverySave) {
  ServerProcess server;
  const struct {
    const char* name;
    std::string file;  // below the server's folder
  } scripts[] = {{"dot", "scripts/dot.nut"}, {"dd", "scripts/dd.nut"}, {"up", "scripts/up.nut"},
                 {"im", "scripts/im.nut"}, {"up2", "scripts/up2.nut"}, {"back2", "scripts/back2.nut"}};
  for (const auto& script : scripts) server.writeFile(script.file, "print(\"" + std::string(script.name) + "-v0\")\n");
  server.writeFile("sub/more.xml", "<server>\n  <script src=\"../scripts/up.nut\" type=\"server\" reload=\"true\" />\n</server>\n");
  server.writeFile("more.xml", "<server>\n  <script src=\"scripts/im.nut\" type=\"server\" reload=\"true\" />\n</server>\n");
  // Two ".." in a row: from an import two folders down, and in a path itself.
  server.writeFile("sub/deep/more.xml",
                   "<server>\n  <script src=\"../../scripts/up2.nut\" type=\"server\" reload=\"true\" />\n</server>\n");
  std::filesystem::create_directories(server.dir() / "scripts/a/b");
  server.writeConfig(
      "  <script src=\"./scripts/dot.nut\" type=\"server\" reload=\"true\" />\n"
      "  <script src=\"scripts//dd.nut\" type=\"server\" reload=\"true\" />\n"
      "  <script src=\"scripts/a/b/../../back2.nut\" type=\"server\" reload=\"true\" />\n"
      "  <import src=\"sub/more.xml\" />\n"
      "  <import src=\"./more.xml\" />\n"
      "  <import src=\"sub/deep/more.xml\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  int version = 0;
  for (const SaveWay& way : saveWays()) {
    ++version;
    for (const auto& script : scripts) {
      const std::string marker = std::string(script.name) + "-v" + std::to_string(version);
      way.save(server.dir(), script.file, "print(\"" + marker + "\")\n");
      EXPECT_TRUE(server.waitForOutput(marker + "\n", 5000)) << script.file << ", " << way.name << "\n" << server.output();
    }
  }
  EXPECT_EQ(server.stop(SIGINT), 0);
  const std::string out = server.output();
  for (const auto& script : scripts) {
    for (int v = 0; v <= version; ++v) {
      const std::string marker = std::string(script.name) + "-v" + std::to_string(v) + "\n";
      EXPECT_EQ(countOf(out, marker), 1u) << marker << out;
    }
  }
}

// A scripts folder that is a link to a release outside the working folder
// (deployments swap it with `ln -sfn`): a save through it or in the release
// reloads the script, and so does each swap, once; the release swapped out
// is no longer watched.
TEST(ScriptEventsE2ETest, AScriptsFolderLinkedFromOutsideReloadsOnSavesAndSwaps) {
  namespace fs = std::filesystem;
  ServerProcess server;
  OutsideFolder outside(server);
  const auto release = [&](int n) { return outside.path / ("release-" + std::to_string(n)); };
  const auto version = [](int v) { return "print(\"game-v" + std::to_string(v) + "\")\n"; };
  writeText(release(1) / "game.nut", version(1));
  fs::create_directory_symlink(release(1), server.dir() / "game");
  server.writeFile("marker.nut", "print(\"marker-v0\")\n");
  server.writeConfig(
      "  <script src=\"game/game.nut\" type=\"server\" reload=\"true\" />\n"
      "  <script src=\"marker.nut\" type=\"server\" reload=\"true\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  const struct {
    const char* name;
    std::function<void()> save;
  } steps[] = {
      {"written through the link", [&] { writeText(server.dir() / "game/game.nut", version(2)); }},
      {"renamed over in the release",
       [&] {
         writeText(release(1) / ".save.tmp", version(3));
         fs::rename(release(1) / ".save.tmp", release(1) / "game.nut");
       }},
      {"the link swapped by ln -sfn",
       [&] {
         writeText(release(2) / "game.nut", version(4));
         const std::string command = "ln -sfn '" + release(2).string() + "' '" + (server.dir() / "game").string() + "'";
         ASSERT_EQ(std::system(command.c_str()), 0) << command;
       }},
      {"the link deleted and made anew",
       [&] {
         writeText(release(3) / "game.nut", version(5));
         fs::remove(server.dir() / "game");
         fs::create_directory_symlink(release(3), server.dir() / "game");
       }},
      {"written in the release linked now", [&] { writeText(release(3) / "game.nut", version(6)); }},
  };
  int v = 1;
  for (const auto& step : steps) {
    step.save();
    EXPECT_TRUE(server.waitForOutput("game-v" + std::to_string(++v) + "\n", 5000)) << step.name << "\n"
                                                                                     << server.output();
  }
  // A wrong reload from the release swapped out would come before the
  // marker's, saved after it.
  writeText(release(2) / "game.nut", version(7));
  server.writeFile("marker.nut", "print(\"marker-v1\")\n");
  EXPECT_TRUE(server.waitForOutput("marker-v1\n", 5000)) << server.output();
  EXPECT_EQ(server.stop(SIGINT), 0);
  const std::string out = server.output();
  for (int n = 1; n <= v; ++n) EXPECT_EQ(countOf(out, "game-v" + std::to_string(n) + "\n"), 1u) << n << "\n" << out;
  EXPECT_EQ(countOf(out, "game-v7\n"), 0u) << out;
}

TEST(ScriptEventsE2ETest, EveryWayOfSavingAClientScriptSendsItOnce) {
  ServerProcess server;
  server.writeFile("scripts/client.nut", "print(\"client-v0\")\n");
  server.writeConfig("  <script src=\"scripts/client.nut\" type=\"client\" reload=\"true\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  GameClients clients(server);
  testclient::GameClient* c = clients.join("Lester");
  ASSERT_NE(c, nullptr);
  int version = 0;
  for (const SaveWay& way : saveWays()) {
    const std::string content = "print(\"client-v" + std::to_string(++version) + "\")\n";
    way.save(server.dir(), "scripts/client.nut", content);
    // Reloads come in the order of the saves: the next one sent is this
    // save's, never a second copy of an earlier one.
    const auto reload = nextClientReload(*c);
    ASSERT_TRUE(reload) << way.name << "\n" << server.output();
    EXPECT_EQ(reload->content, content) << way.name;
    EXPECT_NE(reload->path.find("client.nut"), std::string::npos) << reload->path;
  }
  EXPECT_EQ(server.stop(SIGINT), 0);
}

TEST(ScriptEventsE2ETest, OnInitHandlerLogsAndExitsWithItsCode) {
  ServerProcess server;
  server.writeFile("main.nut",
                   "addEventHandler(\"onInit\", function() { serverLog(\"marker-from-script\"); exit(3); })\n"
                   "addEventHandler(\"onExit\", function() { print(\"exit event\") })\n");
  server.writeConfig("  <script src=\"main.nut\" type=\"server\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  EXPECT_EQ(server.waitForExit(), 3) << server.output();
  EXPECT_NE(server.log().find("] marker-from-script\r\n"), std::string::npos) << server.log();
  EXPECT_EQ(server.output().find("marker-from-script"), std::string::npos);
  EXPECT_NE(server.output().find("exit event\n"), std::string::npos);
}

TEST(ScriptEventsE2ETest, ChangedScriptsReloadOnlyWhenMarked) {
  ServerProcess server;
  server.writeFile("live.nut", "print(\"live-v1\")\n");
  server.writeFile("fixed.nut", "print(\"fixed-v1\")\n");
  server.writeFile("marker.nut", "print(\"marker-v1\")\n");
  server.writeConfig(
      "  <script src=\"live.nut\" type=\"server\" reload=\"true\" />\n"
      "  <script src=\"fixed.nut\" type=\"server\" />\n"
      "  <script src=\"marker.nut\" type=\"server\" reload=\"true\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  server.writeFile("live.nut", "print(\"live-v2\")\n");
  server.writeFile("fixed.nut", "print(\"fixed-v2\")\n");
  // Saved last and listed last: a wrong reload of the other script would
  // come before this one's.
  server.writeFile("marker.nut", "print(\"marker-v2\")\n");
  EXPECT_TRUE(server.waitForOutput("marker-v2\n", 5000)) << server.output();
  EXPECT_EQ(server.stop(SIGINT), 0);
  const std::string out = server.output();
  EXPECT_EQ(countOf(out, "live-v2\n"), 1u) << out;
  EXPECT_EQ(out.find("fixed-v2"), std::string::npos) << out;
  EXPECT_EQ(out.find("Cannot load"), std::string::npos) << out;
}

// A changed client script reaches the players in the game, whether its file
// is in the working folder or reached through a link to a folder outside it.
TEST(ScriptEventsE2ETest, AChangedClientScriptReachesJoinedPlayers) {
  ServerProcess server;
  OutsideFolder outside(server);
  server.writeFile("client.nut", "print(\"client-v1\")\n");
  writeText(outside.path / "c.nut", "print(\"linked-v1\")\n");
  std::filesystem::create_directory_symlink(outside.path, server.dir() / "linked");
  server.writeConfig(
      "  <script src=\"client.nut\" type=\"client\" reload=\"true\" />\n"
      "  <script src=\"linked/c.nut\" type=\"client\" reload=\"true\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  GameClients clients(server);
  testclient::GameClient* c = clients.join("Lester");
  ASSERT_NE(c, nullptr);
  const struct {
    std::filesystem::path file;
    const char* path;  // as configured
    std::string content;
  } saves[] = {
      {server.dir() / "client.nut", "client.nut", "print(\"client-v2\")\n"},
      {outside.path / "c.nut", "linked/c.nut", "print(\"linked-v2\")\n"},
  };
  for (const auto& save : saves) {
    writeText(save.file, save.content);
    const auto reload = nextClientReload(*c);
    ASSERT_TRUE(reload) << save.path << "\n" << server.output();
    EXPECT_NE(reload->path.find(save.path), std::string::npos) << reload->path;
    EXPECT_EQ(reload->content, save.content);
  }
  EXPECT_EQ(server.stop(SIGINT), 0);
}

// Two client scripts, both reloaded when saved; d.nut's saves mark where a
// test has got to.
void writeTwoClientScripts(ServerProcess& server) {
  server.writeFile("c.nut", "print(\"c-v1\")\n");
  server.writeFile("d.nut", "print(\"d-v1\")\n");
  server.writeConfig("  <script src=\"c.nut\" type=\"client\" reload=\"true\" />\n"
                     "  <script src=\"d.nut\" type=\"client\" reload=\"true\" />\n");
}

// A player whose download predates a change (its game still loading when the
// script was saved) gets the changed script when it enters the game, once; a
// player whose download holds the change gets nothing more.
TEST(ScriptEventsE2ETest, APlayerStillLoadingGetsAChangedClientScriptWhenItEntersTheGame) {
  for (size_t way = 0; way < 2; ++way) {  // written in place, renamed over it
    const SaveWay& save = saveWays()[way];
    SCOPED_TRACE(save.name);
    ServerProcess server;
    writeTwoClientScripts(server);
    ASSERT_TRUE(server.startAndWait()) << server.output();
    GameClients clients(server);
    testclient::GameClient* watcher = clients.join("Watcher");
    testclient::GameClient* loading = clients.prepare("Loading");
    ASSERT_TRUE(watcher && loading);
    EXPECT_EQ(loading->scripts().at("scripts/c.nut"), "print(\"c-v1\")\n");

    const std::string changed = "print(\"c-v2\")\n";
    save.save(server.dir(), "c.nut", changed);
    // Taken, sent to the game and put into the download, in one step.
    const auto taken = nextClientReload(*watcher);
    ASSERT_TRUE(taken) << server.output();
    EXPECT_EQ(taken->content, changed);
    ASSERT_TRUE(loading->sendReady());
    ASSERT_TRUE(server.waitForOutput("Loading joined to the server", 10000)) << server.output();
    const auto atJoin = nextClientReload(*loading);
    ASSERT_TRUE(atJoin) << server.output();
    EXPECT_EQ(atJoin->path, "c.nut");
    EXPECT_EQ(atJoin->content, changed);

    testclient::GameClient* later = clients.join("Later");
    ASSERT_TRUE(later);
    EXPECT_EQ(later->scripts().at("scripts/c.nut"), changed);
    // Each one's next reload is the next save's: nothing came twice, and
    // nothing came to the later player at its join.
    save.save(server.dir(), "d.nut", "print(\"d-v2\")\n");
    for (testclient::GameClient* client : {loading, later, watcher}) {
      const auto next = nextClientReload(*client);
      ASSERT_TRUE(next) << server.output();
      EXPECT_EQ(next->path, "d.nut");
    }
    EXPECT_EQ(server.stop(SIGINT), 0);
  }
}

// A player connected and handshaken, whose download of data.bin is done and
// who has not asked for its initial state yet.
testclient::GameClient* downloaded(GameClients& clients, const std::string& name) {
  testclient::GameClient* client = clients.connect();
  if (!client) {
    ADD_FAILURE() << name << ": no connection";
    return nullptr;
  }
  testclient::Identity identity;
  identity.name = name;
  const auto result = client->handshake(identity);
  if (!result || result->result != PacketConnectionResult::kAccepted) {
    ADD_FAILURE() << name << ": not accepted";
    return nullptr;
  }
  if (const int status = client->download("/data.bin", client->token()).status; status != 200) {
    ADD_FAILURE() << name << ": data.bin download answered " << status;
    return nullptr;
  }
  return client;
}

// A player's download is the content it was built from, whenever it asks for
// its initial state: a client script saved after the download and before
// that ask reaches the player when it enters the game, and saves of server
// scripts alone (however many) leave its download as it was, so nothing is
// sent to it again.
TEST(ScriptEventsE2ETest, APlayersDownloadIsKnownByTheContentItWasBuiltFrom) {
  struct Case {
    const char* name;
    int serverSaves;        // of s.nut, after the download
    bool clientSaveBefore;  // c.nut saved before the download, else after it
  };
  const Case cases[] = {
      {"a client script saved after the download", 0, false},
      // One more than the builds the server knows a download by.
      {"nine server script saves after the download", 9, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    server.writeFile("c.nut", "print(\"c-v1\")\n");
    server.writeFile("d.nut", "print(\"d-v1\")\n");
    server.writeFile("s.nut", "print(\"s-v0\")\n");
    server.writeConfig("  <script src=\"c.nut\" type=\"client\" reload=\"true\" />\n"
                       "  <script src=\"d.nut\" type=\"client\" reload=\"true\" />\n"
                       "  <script src=\"s.nut\" type=\"server\" reload=\"true\" />\n");
    ASSERT_TRUE(server.startAndWait()) << server.output();
    GameClients clients(server);
    testclient::GameClient* watcher = clients.join("Watcher");
    ASSERT_TRUE(watcher);
    const std::string changed = "print(\"c-v2\")\n";
    auto saveClientScript = [&] {
      server.writeFile("c.nut", changed);
      const auto taken = nextClientReload(*watcher);
      ASSERT_TRUE(taken) << server.output();
      EXPECT_EQ(taken->content, changed);
    };
    if (c.clientSaveBefore) saveClientScript();
    testclient::GameClient* loading = downloaded(clients, "Loading");
    ASSERT_TRUE(loading);
    if (!c.clientSaveBefore) saveClientScript();
    for (int save = 1; save <= c.serverSaves; ++save) {
      const std::string mark = "s-v" + std::to_string(save);
      server.writeFile("s.nut", "print(\"" + mark + "\")\n");
      ASSERT_TRUE(server.waitForOutput(mark + "\n", 10000)) << server.output();
    }
    ASSERT_TRUE(loading->requestInitState());
    ASSERT_TRUE(loading->sendReady());
    ASSERT_TRUE(server.waitForOutput("Loading joined to the server", 10000)) << server.output();
    // Its next reload is c.nut's when its download lacks the save, else the
    // next save's.
    if (!c.clientSaveBefore) {
      const auto atJoin = nextClientReload(*loading);
      ASSERT_TRUE(atJoin) << server.output();
      EXPECT_EQ(atJoin->path, "c.nut");
      EXPECT_EQ(atJoin->content, changed);
    }
    server.writeFile("d.nut", "print(\"d-v2\")\n");
    const auto next = nextClientReload(*loading);
    ASSERT_TRUE(next) << server.output();
    EXPECT_EQ(next->path, "d.nut");
    EXPECT_EQ(server.stop(SIGINT), 0);
  }
}

// A client script saved broken or gone from disk changes nothing for the
// players: they and the download keep its last text that compiled, a broken
// one is told as a server script's is, and the server stays joinable.
TEST(ScriptEventsE2ETest, AClientScriptBrokenOrGoneKeepsItsLastGoodText) {
  struct Case {
    const char* name;
    std::function<void(ServerProcess&)> spoil;
    std::string line;  // the console's word on it, "" none
  };
  const Case cases[] = {
      {"saved with a syntax error",
       [](ServerProcess& server) { server.writeFile("c.nut", "print(\"c-v2\")\nlocal = 1\n"); },
       "[squirrel] Syntax error: c.nut:2:"},
      {"removed", [](ServerProcess& server) { std::filesystem::remove(server.dir() / "c.nut"); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server;
    writeTwoClientScripts(server);
    ASSERT_TRUE(server.startAndWait()) << server.output();
    GameClients clients(server);
    testclient::GameClient* watcher = clients.join("Watcher");
    ASSERT_TRUE(watcher);
    c.spoil(server);
    if (!c.line.empty()) {
      ASSERT_TRUE(server.waitForOutput(c.line, 5000)) << server.output();
    }
    server.writeFile("d.nut", "print(\"d-v2\")\n");
    const auto next = nextClientReload(*watcher);
    ASSERT_TRUE(next) << server.output();
    EXPECT_EQ(next->path, "d.nut") << "the first reload sent is the other script's";
    // The download was rebuilt with the change, and holds c.nut's last good text.
    testclient::GameClient* newcomer = clients.join("Newcomer");
    ASSERT_TRUE(newcomer) << server.output();
    EXPECT_EQ(newcomer->scripts().at("scripts/c.nut"), "print(\"c-v1\")\n");
    EXPECT_EQ(newcomer->scripts().at("scripts/d.nut"), "print(\"d-v2\")\n");
    EXPECT_EQ(server.stop(SIGINT), 0);
    EXPECT_EQ(server.output().find("[error]"), std::string::npos) << server.output();
  }
}

}  // namespace
