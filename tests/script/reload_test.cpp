// Hot reload: queued changes wait until the file has been quiet.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

#include "../support/failing_allocations.h"
#include "../support/folder_permissions.h"
#include "host_fixture.h"

namespace {

class ReloadTest : public HostFixture {
protected:
  void SetUp() override {
    HostFixture::SetUp();
    host->clock = [this] { return now; };
    host->hooks.sendClientScript = [this](const std::string& path, const std::string& content) {
      sent.push_back(path + "=" + content);
    };
    host->hooks.rebuildScriptCache = [this] { ++rebuilds; };
    dir.write("server.nut", "::loads <- (\"loads\" in getroottable() ? ::loads : 0) + 1");
    dir.write("client.nut", "local c = 1");
    dir.write("fixed.nut", "::fixedLoads <- (\"fixedLoads\" in getroottable() ? ::fixedLoads : 0) + 1");
    dir.write("shared.nut", "local c = 1");
    addScript(host->serverScripts, host->serverScriptIndex, "server.nut", true);
    addScript(host->serverScripts, host->serverScriptIndex, "fixed.nut", false);
    addScript(host->serverScripts, host->serverScriptIndex, "shared.nut", true);
    addScript(host->clientScripts, host->clientScriptIndex, "client.nut", true);
    addScript(host->clientScripts, host->clientScriptIndex, "shared.nut", true);
    ASSERT_TRUE(host->init(false));
    host->watcher.reset();  // changes are fed by hand here
  }
  void addScript(std::vector<ScriptRecord>& list, ScriptIndex& index, const char* name, bool reload) {
    ScriptRecord r(dir.file(name), kSideServer);
    r.reload = reload;
    appendScript(list, index, r);
  }
  void tickAt(uint64_t t) {
    now = t;
    host->processReloads();
  }

  // A game mode that takes its handler and timer away when it unloads.
  static constexpr const char* kGameMode =
      "::loads <- (\"loads\" in getroottable() ? ::loads : 0) + 1\n"
      "if (!(\"unloads\" in getroottable())) { ::unloads <- 0; ::pokes <- 0; ::ticks <- 0; addEvent(\"onPoke\") }\n"
      "local poked = function() { ::pokes++ }\n"
      "addEventHandler(\"onPoke\", poked)\n"
      "local timer = setTimer(function() { ::ticks++ }, 100, 0)\n"
      "setUnloadCallback(function() { ::unloads++; removeEventHandler(\"onPoke\", poked); killTimer(timer) })\n";
  // Makes server.nut the game mode, and reloads it.
  void runGameMode() {
    dir.write("server.nut", kGameMode);
    host->onFileChanged(dir.file("server.nut"));
    tickAt(now + 250);
  }
  // The game mode's loads and unloads, and how many of its handlers and
  // timers answer one event and one timer period.
  std::array<int, 4> gameMode() {
    auto number = [this](const char* name) { return std::stoi(eval(std::string("return ::") + name)); };
    const int pokes = number("pokes"), ticks = number("ticks");
    eval("callEvent(\"onPoke\")");
    now += 1000;
    host->timerManager->process();
    return {number("loads"), number("unloads"), number("pokes") - pokes, number("ticks") - ticks};
  }

  static constexpr uint64_t kStart = 0xFFFFFF00u;  // the guard works across the 32-bit clock's wrap
  uint64_t now = kStart;
  std::vector<std::string> sent;
  int rebuilds = 0;
};

TEST_F(ReloadTest, AChangeIsTakenOnceTheFileIsQuiet) {
  EXPECT_EQ(eval("return ::loads"), "1");
  host->onFileChanged(dir.file("server.nut"));
  tickAt(kStart + 100);
  host->onFileChanged(dir.file("server.nut"));  // still being written
  tickAt(kStart + 300);
  EXPECT_EQ(eval("return ::loads"), "1");
  EXPECT_EQ(rebuilds, 0);
  tickAt(kStart + 350);
  EXPECT_EQ(eval("return ::loads"), "2");
  EXPECT_EQ(rebuilds, 1);
  tickAt(kStart + 2000);
  EXPECT_EQ(eval("return ::loads"), "2");
  EXPECT_EQ(rebuilds, 1);
}

TEST_F(ReloadTest, AChangeIsTakenAtTheFirstTickAfterAStallHoweverLong) {
  const uint64_t half = 0x80000000u, wrap = uint64_t{1} << 32;
  int loads = 1;
  for (const uint64_t stall : {uint64_t{250}, half - 1, half, half + 1000, wrap + 1000}) {
    SCOPED_TRACE(stall);
    host->onFileChanged(dir.file("server.nut"));
    tickAt(now + stall);
    EXPECT_EQ(eval("return ::loads"), std::to_string(++loads));
  }
}

TEST_F(ReloadTest, ClientScriptsAreSentAndTheCacheRebuiltOncePerTick) {
  host->onFileChanged(dir.file("client.nut"));
  host->onFileChanged(dir.file("server.nut"));
  host->onFileChanged(dir.file("fixed.nut"));  // not marked for reloads
  host->onFileChanged(dir.file("unknown.nut"));
  tickAt(kStart + 250);
  EXPECT_EQ(sent, std::vector<std::string>{dir.file("client.nut") + "=local c = 1"});
  EXPECT_EQ(rebuilds, 1);
  EXPECT_EQ(eval("return ::loads + \",\" + ::fixedLoads"), "2,1");
}

TEST_F(ReloadTest, ASyntaxErrorDuringAReloadKeepsTheServerGoing) {
  dir.write("server.nut", "local = 1");
  host->onFileChanged(dir.file("server.nut"));
  console.str("");
  tickAt(kStart + 250);
  EXPECT_NE(console.str().find("[squirrel] Syntax error: "), std::string::npos);
  EXPECT_EQ(console.str().find("Cannot load"), std::string::npos);
  EXPECT_EQ(eval("return ::loads"), "1");
}

// A client script saved broken is told as a server script's syntax error
// is, and nothing changes for the players or the download until a save
// compiles again.
TEST_F(ReloadTest, ABrokenClientScriptIsReportedAndNotSentUntilItCompiles) {
  // A shared script's error is told once, by its server side.
  for (const char* name : {"client.nut", "shared.nut"}) {
    SCOPED_TRACE(name);
    const ScriptRecord& client = host->clientScripts[host->clientScriptIndex.at(dir.file(name))];
    ASSERT_TRUE(client.textRead);
    const uint64_t revision = host->clientRevision();
    sent.clear();
    dir.write(name, "local = 1");
    host->onFileChanged(client.path);
    console.str("");
    tickAt(now + 250);
    const std::string out = console.str();
    EXPECT_EQ(out.rfind("[squirrel] Syntax error: " + client.path + ":1:", 0), 0u) << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(client.text, "local c = 1");
    EXPECT_EQ(client.revision, 0u);
    EXPECT_EQ(host->clientRevision(), revision);

    dir.write(name, "local c = 2");
    host->onFileChanged(client.path);
    tickAt(now + 250);
    EXPECT_EQ(sent, std::vector<std::string>{client.path + "=local c = 2"});
    EXPECT_EQ(client.text, "local c = 2");
    EXPECT_EQ(host->clientRevision(), revision + 1);
    EXPECT_EQ(client.revision, host->clientRevision());
  }
}

// A rebuild that ran out of memory is tried again at the next tick; one that
// failed otherwise (reported by the server, or throwing) at the next change.
TEST_F(ReloadTest, AFailedRebuildIsTriedAgain) {
  struct Case {
    const char* name;
    std::function<void()> failure;
    bool nextTick;
    std::string line;
  };
  const Case cases[] = {
      {"out of memory", [] { throw std::bad_alloc(); }, true,
       "[error] Rebuilding the client content failed (not enough memory); it is tried again at the next tick\n"},
      {"another failure", [] { throw std::runtime_error("disk gone"); }, false,
       "[error] Rebuilding the client content failed (disk gone)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool failing = true;
    rebuilds = 0;
    host->hooks.rebuildScriptCache = [&] {
      ++rebuilds;
      if (failing) c.failure();
    };
    host->onFileChanged(dir.file("client.nut"));
    console.str("");
    tickAt(now + 250);
    EXPECT_EQ(rebuilds, 1);
    EXPECT_EQ(console.str(), c.line);
    tickAt(now + 1);
    EXPECT_EQ(rebuilds, c.nextTick ? 2 : 1);
    EXPECT_EQ(console.str(), c.line) << "a shortage that lasts is told once";
    failing = false;
    tickAt(now + 1000);
    EXPECT_EQ(rebuilds, c.nextTick ? 3 : 1);
    tickAt(now + 1000);
    EXPECT_EQ(rebuilds, c.nextTick ? 3 : 1) << "built";
    host->onFileChanged(dir.file("server.nut"));
    tickAt(now + 250);
    EXPECT_EQ(rebuilds, c.nextTick ? 4 : 2);
  }
}

// A reload that keeps running out of memory is told once, not at every tick
// nor at every save meanwhile, and is taken once memory is back.
TEST_F(ReloadTest, AShortageThatLastsIsToldOnceAndTheReloadTakenAfterIt) {
  namespace fa = failing_allocations;
  struct Row {
    const char* changed;
    bool savedAgain;  // at each tick of the shortage
  };
  int version = 0;
  for (const auto& [changed, savedAgain] :
       {Row{"client.nut", false}, Row{"server.nut", false}, Row{"client.nut", true}, Row{"server.nut", true}}) {
    SCOPED_TRACE(std::string(changed) + (savedAgain ? ", saved again at each tick" : ", saved once"));
    const bool client = std::string(changed) == "client.nut";
    const std::string content = "local c = " + std::to_string(++version);
    if (client) dir.write(changed, content);
    const std::string loadsBefore = eval("return ::loads");
    host->onFileChanged(dir.file(changed));
    sent.clear();
    sent.reserve(4);
    console.str("");
    const std::string line =
        "[error] Reloading " + dir.file(changed) + " failed (not enough memory); it is tried again at the next tick\n";
    for (int tick = 0; tick < 5; ++tick) {
      if (savedAgain && tick > 0) host->onFileChanged(dir.file(changed));
      fa::failAfterOnThisThread(0);
      tickAt(now + 250);
      fa::disarm();
    }
    EXPECT_EQ(console.str(), line);
    EXPECT_TRUE(sent.empty());
    tickAt(now + 1);
    if (client)
      EXPECT_EQ(sent, std::vector<std::string>{dir.file(changed) + "=" + content});
    else
      EXPECT_EQ(eval("return ::loads"), std::to_string(std::stoi(loadsBefore) + 1));
  }
}

// Whichever allocation of a reload fails, the change stays pending, the line
// says so, and the next tick takes it whole: a client script sent once and
// the cache rebuilt; a server script run once, unless memory ran out in its
// run, which is a script error (reported as such, and not run again).
TEST_F(ReloadTest, EachAllocationOfAReloadFailingInTurnLeavesItForTheNextTick) {
  namespace fa = failing_allocations;
  for (const char* changed : {"client.nut", "server.nut"}) {
    const bool client = std::string(changed) == "client.nut";
    bool allocationFailed = true;
    int retried = 0;
    for (long n = 0; n < 1000 && allocationFailed; ++n) {
      SCOPED_TRACE(std::string(changed) + ", allocation " + std::to_string(n));
      const std::string content = "local c = " + std::to_string(n);
      if (client) dir.write(changed, content);
      const std::string loadsBefore = eval("return ::loads");
      host->onFileChanged(dir.file(changed));
      sent.clear();
      sent.reserve(4);
      rebuilds = 0;
      console.str("");
      fa::failAfterOnThisThread(n);
      tickAt(now + 250);
      allocationFailed = fa::failed();
      fa::disarm();
      const std::string first = console.str();
      const bool scriptError = first.find("[squirrel] Runtime error: not enough memory\n") != std::string::npos;
      if (allocationFailed && !scriptError) {
        ++retried;
        EXPECT_NE(first.find("(not enough memory); "), std::string::npos) << first;
        EXPECT_NE(first.find(" at the next tick\n"), std::string::npos) << first;
      }
      tickAt(now + 1);
      EXPECT_GE(rebuilds, 1);
      if (client) {
        EXPECT_EQ(sent, std::vector<std::string>{dir.file(changed) + "=" + content});
        EXPECT_EQ(host->clientScripts[0].text, content);
      } else if (!scriptError) {
        EXPECT_EQ(eval("return ::loads"), std::to_string(std::stoi(loadsBefore) + 1));
      }
      tickAt(now + 1000);
      EXPECT_EQ(sent.size(), client ? 1u : 0u);
      if (HasFailure()) break;
    }
    EXPECT_FALSE(allocationFailed) << "the last row still failed an allocation";
    EXPECT_GE(retried, client ? 10 : 3) << "few rows failed an allocation of the reload";
  }
}

// A script whose new file cannot be read stays as it is: a server script
// keeps running with its handlers (its unload callback is not called), a
// client script is not sent; the cause is told once while it lasts (a shared
// script's by its server side), and the change after the file can be read
// again is taken.
TEST_F(ReloadTest, AScriptWhoseFileCannotBeReadStaysAsItIs) {
  namespace fs = std::filesystem;
  struct Way {
    const char* name;
    std::function<void(const std::string&)> spoil, mend;
    std::string cause;
  };
  const Way ways[] = {
      {"no permission to read it", [](const std::string& path) { fs::permissions(path, fs::perms::none); },
       [](const std::string& path) { fs::permissions(path, fs::perms(0644)); }, std::generic_category().message(EACCES)},
      {"a folder in its place",
       [](const std::string& path) {
         fs::remove(path);
         fs::create_directory(path);
       },
       [](const std::string& path) { fs::remove(path); }, "it is a folder"},
      {"removed", [](const std::string& path) { fs::remove(path); }, [](const std::string&) {},
       std::generic_category().message(ENOENT)},
  };
  runGameMode();
  ASSERT_EQ(gameMode(), (std::array<int, 4>{2, 0, 1, 1}));
  // Each way twice in a row: a cause is told again when it comes back after
  // the file was read.
  for (size_t row = 0; row < 2 * std::size(ways); ++row) {
    const Way& way = ways[row / 2];
    for (const char* name : {"server.nut", "client.nut", "shared.nut"}) {
      SCOPED_TRACE(std::string(way.name) + ", " + name + (row % 2 == 0 ? "" : ", again"));
      const std::string path = dir.file(name);
      const auto at = host->clientScriptIndex.find(path);
      const ScriptRecord* client = at == host->clientScriptIndex.end() ? nullptr : &host->clientScripts[at->second];
      const std::string kept = client ? client->text : "";
      const std::array<int, 4> running = gameMode();
      const std::string text = client ? "local c = 3" : kGameMode;
      way.spoil(path);
      sent.clear();
      rebuilds = 0;
      console.str("");
      for (int save = 0; save < 3; ++save) {  // a cause that lasts is told once
        host->onFileChanged(path);
        testsupport::FolderPermissionsApply apply;
        ASSERT_TRUE(apply.ok());
        tickAt(now + 250);
      }
      EXPECT_EQ(console.str(), "[error] Cannot reload " + path + " (cannot open the file: " + way.cause +
                                   "); its last text stays in use\n");
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(rebuilds, 0);
      if (client) {
        EXPECT_EQ(client->text, kept);
      }
      EXPECT_EQ(gameMode(), running) << "the game mode runs as it did";

      way.mend(path);
      dir.write(name, text);
      host->onFileChanged(path);
      console.str("");
      tickAt(now + 250);
      EXPECT_EQ(console.str(), "");
      EXPECT_EQ(rebuilds, 1);
      if (client) {
        EXPECT_EQ(sent, std::vector<std::string>{path + "=" + text});
        EXPECT_EQ(client->text, text);
      } else {
        EXPECT_EQ(gameMode(), (std::array<int, 4>{running[0] + 1, running[1] + 1, 1, 1}));
      }
    }
  }
}

// A server script's unload callback runs once before each reload, also one
// taken again after a shortage: a game mode that takes its handler and timer
// away there has one of each running after every reload.
TEST_F(ReloadTest, TheUnloadCallbackRunsOnceBeforeEachReload) {
  namespace fa = failing_allocations;
  runGameMode();
  EXPECT_EQ(gameMode(), (std::array<int, 4>{2, 0, 1, 1}));
  for (int reload = 1; reload <= 3; ++reload) {
    host->onFileChanged(dir.file("server.nut"));
    tickAt(now + 250);
    EXPECT_EQ(gameMode(), (std::array<int, 4>{reload + 2, reload, 1, 1})) << "reload " << reload;
  }
  bool allocationFailed = true;
  int retried = 0;
  for (long n = 0; n < 2000 && allocationFailed; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    const std::string unloads = eval("return ::unloads");
    host->onFileChanged(dir.file("server.nut"));
    console.str("");
    fa::failAfterOnThisThread(n);
    tickAt(now + 250);
    allocationFailed = fa::failed();
    fa::disarm();
    if (console.str().find(" at the next tick\n") != std::string::npos) ++retried;
    tickAt(now + 1);
    // Memory short in a callback or in the run is that script's error.
    const bool scriptError = console.str().find("[squirrel] Runtime error: ") != std::string::npos;
    const int after = std::stoi(eval("return ::unloads"));
    if (scriptError)
      EXPECT_LE(after, std::stoi(unloads) + 1) << console.str();
    else
      EXPECT_EQ(after, std::stoi(unloads) + 1) << console.str();
    if (HasFailure()) break;
  }
  EXPECT_FALSE(allocationFailed) << "the last row still failed an allocation";
  EXPECT_GE(retried, 3) << "few rows of the reload ran out of memory";
}

// Every file a script is compiled from is closed again: at a load, a reload
// (server and client) and a script's own dofile and loadfile.
TEST_F(ReloadTest, NoFileIsLeftOpen) {
  auto openFiles = [] {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::string server = dir.file("server.nut"), client = dir.file("client.nut");
  struct Row {
    const char* name;
    std::function<void()> step;
  };
  const Row rows[] = {
      {"load", [&] { EXPECT_TRUE(host->serverScripts[0].load(host->vm)); }},
      {"reload",
       [&] {
         host->onFileChanged(server);
         host->onFileChanged(client);
         tickAt(now + 250);
       }},
      {"dofile", [&] { EXPECT_EQ(eval("dofile(\"" + server + "\"); return ::loads > 0"), "true"); }},
      {"loadfile", [&] { EXPECT_EQ(eval("return typeof loadfile(\"" + server + "\")"), "function"); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t before = openFiles();
    for (int i = 0; i < 5; ++i) row.step();
    EXPECT_EQ(openFiles(), before);
  }
}

}  // namespace
