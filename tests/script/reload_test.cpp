// Hot reload: queued changes wait until the file has been quiet.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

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
    addScript(host->serverScripts, host->serverScriptIndex, "server.nut", true);
    addScript(host->serverScripts, host->serverScriptIndex, "fixed.nut", false);
    addScript(host->clientScripts, host->clientScriptIndex, "client.nut", true);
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

TEST_F(ReloadTest, AnUnreadableClientScriptIsDropped) {
  host->onFileChanged(dir.file("client.nut"));
  std::filesystem::remove(dir.file("client.nut"));
  tickAt(kStart + 250);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(rebuilds, 0);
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

using ReloadStartTest = HostFixture;

// A reloadable script whose file cannot be watched is named once at start
// (a shared script's two records are one file), and the start goes on.
TEST_F(ReloadStartTest, AReloadableScriptThatCannotBeWatchedIsNamedOnce) {
  std::filesystem::create_directories(dir.path / "locked");
  dir.write("locked/shared.nut", "local s = 1");
  std::filesystem::permissions(dir.path / "locked", std::filesystem::perms(0311));  // searched, not read
  const std::string path = dir.file("locked/shared.nut");
  ScriptRecord record(path, kSideShared);
  record.reload = true;
  appendScript(host->clientScripts, host->clientScriptIndex, record);
  appendScript(host->serverScripts, host->serverScriptIndex, record);
  bool started = false;
  {
    testsupport::FolderPermissionsApply apply;
    ASSERT_TRUE(apply.ok());
    started = host->init(false);
  }
  ASSERT_TRUE(started) << console.str();
  const std::string out = console.str();
  const std::string line = "Cannot watch " + path + " (" + std::generic_category().message(EACCES) +
                           "): it is not reloaded when it changes\n";
  const size_t at = out.find(line);
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
}

}  // namespace
