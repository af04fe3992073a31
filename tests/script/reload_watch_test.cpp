// Hot reload with the real watcher feeding the host: which changes of a
// script's file reload it, and what is said when it cannot be read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "../support/failing_allocations.h"
#include "../support/folder_permissions.h"
#include "host_fixture.h"

namespace {

namespace fs = std::filesystem;

// Starts the host with folder permissions holding for it, and for the
// watcher's thread, which is made with the capabilities of its maker.
bool initUnderFolderPermissions(ScriptHost& host) {
  testsupport::FolderPermissionsApply apply;
  EXPECT_TRUE(apply.ok());
  return apply.ok() && host.init(false);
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
  ASSERT_TRUE(initUnderFolderPermissions(*host)) << console.str();
  const std::string out = console.str();
  const std::string line = "Cannot watch " + path + " (" + std::generic_category().message(EACCES) +
                           "): it is not reloaded when it changes\n";
  const size_t at = out.find(line);
  EXPECT_NE(at, std::string::npos) << out;
  EXPECT_EQ(out.find(line, at + 1), std::string::npos) << out;
}

// Bytes of events the kernel holds for this process's inotify instances
// that were not read yet.
int unreadWatchEvents() {
  int total = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec).string() != "anon_inode:inotify") continue;
    int n = 0;
    if (::ioctl(std::stoi(fd.path().filename().string()), FIONREAD, &n) == 0) total += n;
  }
  return total;
}

// How often `line` is in the file at `path`.
size_t countInFile(const std::string& path, const std::string& line) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  size_t n = 0;
  for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++n;
  return n;
}

// Polls `done` until it holds, for at most 20 s.
bool waitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 20000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// The real watcher feeding the host. startScripts() makes server.nut,
// client.nut and shared.nut (both sides) in scripts/, reloadable, each
// server side counting its runs, and the marker beside scripts/: a server
// script whose save, once run, shows that every change made before it was
// taken (the watcher hands changes on in order, the host takes them in order
// once quiet).
class ReloadWatchTest : public HostFixture {
protected:
  static std::string counting(const std::string& name, const std::string& version = "1") {
    return "if (!(\"runs\" in getroottable())) ::runs <- {}\n::runs[\"" + name + "\"] <- (\"" + name +
           "\" in ::runs ? ::runs[\"" + name + "\"] : 0) + 1 // version " + version + "\n";
  }
  void startScripts() {
    fs::create_directories(dir.path / "scripts");
    for (const char* name : {"server", "client", "shared"})
      dir.write(std::string("scripts/") + name + ".nut", counting(name));
    dir.write("marker.nut", counting("marker"));
    const auto add = [&](const std::string& name, int32_t side) {
      ScriptRecord record(dir.file(name), side);
      record.reload = true;
      if (side != kSideClient) appendScript(host->serverScripts, host->serverScriptIndex, record);
      if (side != kSideServer) appendScript(host->clientScripts, host->clientScriptIndex, record);
    };
    add("scripts/server.nut", kSideServer);
    add("scripts/client.nut", kSideClient);
    add("scripts/shared.nut", kSideShared);
    add("marker.nut", kSideServer);
    host->hooks.sendClientScript = [this](const std::string& path, const std::string&) {
      sent.push_back(fs::path(path).filename().string());
    };
    host->hooks.rebuildScriptCache = [this] { ++rebuilds; };
    ASSERT_TRUE(initUnderFolderPermissions(*host)) << console.str();
    console.str("");
    taken();
  }

  // One tick's reloads, read as a server that is not root would read them.
  void tick() {
    testsupport::FolderPermissionsApply apply;
    ASSERT_TRUE(apply.ok());
    host->processReloads();
  }
  bool tickUntil(const std::function<bool()>& done) {
    return waitFor([&] {
      tick();
      return done();
    });
  }
  int runs(const std::string& name) {
    return std::stoi(eval("return \"" + name + "\" in ::runs ? ::runs[\"" + name + "\"] : 0"));
  }
  // Saves the marker and waits for its run.
  void settle() {
    const int before = runs("marker");
    dir.write(".marker.tmp", counting("marker"));
    fs::rename(dir.file(".marker.tmp"), dir.file("marker.nut"));
    ASSERT_TRUE(tickUntil([&] { return runs("marker") > before; })) << console.str();
    ++settles;
  }
  // What the scripts took since the last call, the marker's runs and
  // rebuilds left out: "server.nut ran N, shared.nut ran N, sent NAMES",
  // and ", rebuilt" when a rebuild came of something else.
  std::string taken() {
    const int server = runs("server"), shared = runs("shared");
    std::string text = "server.nut ran " + std::to_string(server - serverRuns) + ", shared.nut ran " +
                       std::to_string(shared - sharedRuns) + ", sent";
    for (const std::string& name : sent) text += " " + name;
    if (sent.empty()) text += " nothing";
    if (rebuilds > settles) text += ", rebuilt";
    serverRuns = server;
    sharedRuns = shared;
    sent.clear();
    rebuilds = settles = 0;
    return text;
  }
  // How often the console said that scripts/NAME cannot be read, for `why`.
  size_t said(const std::string& name, const std::string& why) const {
    const std::string line = "[error] Cannot reload " + dir.file("scripts/" + name) + " (cannot open the file: " +
                             why + "); its last text stays in use\n";
    const std::string out = console.str();
    size_t n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  }
  // How often each of server.nut, client.nut and shared.nut was said to be
  // unreadable for `why` (a shared script by its server side).
  std::string saidOfEach(const std::string& why) const {
    std::string counts;
    for (const std::string& name : names) counts += (counts.empty() ? "" : " ") + std::to_string(said(name, why));
    return counts;
  }
  // Puts `text` in place of scripts/NAME as another user's 0600 file, by a
  // copy renamed over it (as a deploy with `umask 077` does): a new file the
  // server cannot read.
  void deployUnreadable(const std::string& name, const std::string& text) {
    const std::string temp = dir.file("scripts/.deploy.tmp");
    dir.write("scripts/.deploy.tmp", text);
    makeUnreadable(temp);
    fs::rename(temp, dir.file("scripts/" + name));
  }
  // As `git pull` puts a changed file: the old one deleted, the new one
  // written (which mostly gets the inode number the old one freed).
  void rewriteUnreadable(const std::string& name, const std::string& text) {
    fs::remove(dir.file("scripts/" + name));
    dir.write("scripts/" + name, text);
    makeUnreadable(dir.file("scripts/" + name));
  }
  // Another user's 0600 file.
  static void makeUnreadable(const std::string& path) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0) << std::strerror(errno);
  }
  // Each script deployed anew, unreadable, as version `version` (deleted and
  // written when `rewritten`).
  void deployAllUnreadable(const std::string& version, bool rewritten = false) {
    for (const std::string& name : names) {
      const std::string text = counting(name.substr(0, name.find('.')), version);
      rewritten ? rewriteUnreadable(name, text) : deployUnreadable(name, text);
    }
  }

  static constexpr const char* kNothing = "server.nut ran 0, shared.nut ran 0, sent nothing";
  const std::vector<std::string> names = {"server.nut", "client.nut", "shared.nut"};
  std::vector<std::string> sent;
  int rebuilds = 0;
  int settles = 0;
  int serverRuns = 0;
  int sharedRuns = 0;
};

// Memory running short on the watcher's thread while a reloadable script is
// saved: the miss is told once, however many events the server's own lines
// beside the script bring, and the save is taken once memory is back.
TEST_F(ReloadWatchTest, AShortageWhileAScriptIsSavedIsToldOnceAndTheSaveTakenAfterIt) {
  namespace fa = failing_allocations;
  dir.write("live.nut", "::loads <- 1");
  ScriptRecord record(dir.file("live.nut"), kSideServer);
  record.reload = true;
  appendScript(host->serverScripts, host->serverScriptIndex, record);
  ASSERT_TRUE(host->init(false));
  ASSERT_EQ(eval("return ::loads"), "1");
  const auto told = [&] {
    return countInFile(dir.file("server.log"),
                       "[warn] Changes to the reloadable scripts were missed (not enough memory): save a changed "
                       "script again to reload it");
  };
  fa::failOnOtherThreads();
  dir.write(".save.tmp", "::loads <- 2");
  std::filesystem::rename(dir.file(".save.tmp"), dir.file("live.nut"));
  const bool first = waitFor([&] { return told() >= 1; });
  // Lines of the server's own, each taken by the watcher before the next.
  for (int i = 0; first && i < 50 && told() <= 2; ++i) {
    log->print("a line of the server's own ", i);
    waitFor([] { return unreadWatchEvents() == 0; });
  }
  const size_t during = told();
  fa::disarm();
  ASSERT_TRUE(first) << console.str();
  EXPECT_LE(during, 2u);
  // Taken with no other save.
  EXPECT_TRUE(waitFor([&] {
    host->processReloads();
    return eval("return ::loads") == "2";
  }));
  EXPECT_LE(told(), 2u);
}

// A link swapped while the server runs, leading a reloadable script to a
// folder the server cannot list: named as at start, once; reloaded when the
// folder is made listable, and at a save in it.
TEST_F(ReloadWatchTest, AScriptALinkLeadsToAFolderThatCannotBeListedIsNamedAndReloadedOnceItCanBe) {
  namespace fs = std::filesystem;
  for (const char* release : {"v1", "v2"}) {
    fs::create_directories(dir.path / release);
    dir.write(std::string(release) + "/game.nut", std::string("::loads <- \"") + release + "\"");
  }
  fs::permissions(dir.path / "v2", fs::perms(0311));  // searched, not read
  fs::create_directory_symlink(dir.path / "v1", dir.path / "game");
  const std::string path = dir.file("game/game.nut");
  ScriptRecord record(path, kSideServer);
  record.reload = true;
  appendScript(host->serverScripts, host->serverScriptIndex, record);
  ASSERT_TRUE(initUnderFolderPermissions(*host)) << console.str();
  ASSERT_EQ(eval("return ::loads"), "v1");
  fs::create_directory_symlink(dir.path / "v2", dir.path / "game.tmp");
  fs::rename(dir.path / "game.tmp", dir.path / "game");
  const std::string line = "[warn] Cannot watch " + path + " (" + std::generic_category().message(EACCES) +
                           "): it is not reloaded when it changes";
  EXPECT_TRUE(waitFor([&] { return countInFile(dir.file("server.log"), line) == 1; })) << console.str();
  fs::permissions(dir.path / "v2", fs::perms(0755));
  const auto reloaded = [&](const std::string& loads) {
    return waitFor([&] {
      host->processReloads();
      return eval("return ::loads") == loads;
    });
  };
  EXPECT_TRUE(reloaded("v2"));
  dir.write("v2/.save.tmp", "::loads <- \"v2 saved\"");
  fs::rename(dir.file("v2/.save.tmp"), dir.file("v2/game.nut"));
  EXPECT_TRUE(reloaded("v2 saved"));
  EXPECT_EQ(countInFile(dir.file("server.log"), line), 1u);
}

// A POSIX access ACL as the kernel keeps it in "system.posix_acl_access"
// (what `setfacl -m u:65534:r` sets): the entries of `mode`, and one more
// user let read.
std::string accessAclAddingAReader(mode_t mode) {
  struct Entry {
    uint16_t tag;
    uint16_t permissions;
    uint32_t id;
  };
  constexpr uint32_t kNoId = 0xffffffff;
  const auto owner = static_cast<uint16_t>((mode >> 6) & 7), group = static_cast<uint16_t>((mode >> 3) & 7),
             others = static_cast<uint16_t>(mode & 7);
  // The owner, the named user, the group, the mask (the mode's group bits), the others.
  const Entry entries[] = {
      {0x01, owner, kNoId}, {0x02, 4, 65534}, {0x04, group, kNoId}, {0x10, group, kNoId}, {0x20, others, kNoId}};
  const uint32_t version = 2;
  std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
  for (const Entry& entry : entries) acl.append(reinterpret_cast<const char*>(&entry), sizeof entry);
  return acl;
}

// A permissions, owner, times, ACL or extended attribute change that leaves
// the text as it was reloads nothing: no run of a server script, no client
// script sent, no rebuild. Only a script whose last read failed is read again
// at such a change: a deploy the server could not read, made readable, is
// reloaded once.
TEST_F(ReloadWatchTest, AnAttributeChangeReloadsOnlyAScriptWhoseLastReadFailed) {
  startScripts();
  const fs::path scripts = dir.path / "scripts";
  // What `chmod`, `chown` and `touch -r` do to a file that is as they leave it.
  const auto sameMode = [](const fs::path& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(::chmod(path.c_str(), st.st_mode & 07777), 0) << std::strerror(errno);
  };
  const auto sameOwner = [](const fs::path& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(::chown(path.c_str(), st.st_uid, st.st_gid), 0) << std::strerror(errno);
  };
  const auto sameTimes = [](const fs::path& path) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
  };
  // What `touch` does: opened for writing, its times set to now, closed unwritten.
  const auto touch = [](const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(::futimens(fd, nullptr), 0) << std::strerror(errno);
    ::close(fd);
  };
  const auto eachFile = [&](const std::function<void(const fs::path&)>& change) {
    for (const std::string& name : names) change(scripts / name);
  };
  // As `-R` does: the folder, then all in it.
  const auto recursively = [&](const std::function<void(const fs::path&)>& change) {
    change(scripts);
    for (const auto& entry : fs::recursive_directory_iterator(scripts)) change(entry.path());
  };
  std::string unsupported;  // what the file system cannot keep: those rows change nothing
  const auto setAttribute = [&](const fs::path& path, const char* name, const std::string& value) {
    if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0) return;
    ASSERT_EQ(errno, ENOTSUP) << name << ": " << std::strerror(errno);
    if (unsupported.find(name) == std::string::npos) unsupported += std::string(" ") + name;
  };
  eachFile([&](const fs::path& path) { setAttribute(path, "user.deployed", "v1"); });
  settle();
  EXPECT_EQ(taken(), kNothing) << "an attribute set";

  const struct {
    const char* name;
    std::function<void()> change;
  } rows[] = {
      {"chmod to the mode each file has", [&] { eachFile(sameMode); }},
      {"chown to the owner each file has", [&] { eachFile(sameOwner); }},
      {"chmod -R that changes nothing", [&] { recursively(sameMode); }},
      {"chown -R that changes nothing", [&] { recursively(sameOwner); }},
      {"times set to theirs, then modes (a deploy tool)",
       [&] {
         recursively(sameTimes);
         recursively(sameMode);
       }},
      {"a setfacl entry that gives no access the server lacked",
       [&] {
         eachFile([&](const fs::path& path) {
           struct stat st {};
           ASSERT_EQ(::stat(path.c_str(), &st), 0);
           setAttribute(path, "system.posix_acl_access", accessAclAddingAReader(st.st_mode));
         });
       }},
      {"touch", [&] { eachFile(touch); }},
      {"setfattr to the value it has",
       [&] { eachFile([&](const fs::path& path) { setAttribute(path, "user.deployed", "v1"); }); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    settle();
    EXPECT_EQ(taken(), kNothing);
  }
  EXPECT_EQ(console.str(), "");

  // A save whose mode is set right after it is written (`cp -p`, `tar x`):
  // the change of its mode takes nothing from the save.
  const fs::path server = scripts / "server.nut";
  std::ofstream(server, std::ios::app) << "// written in place\n";
  ASSERT_EQ(::chmod(server.c_str(), 0644), 0);
  EXPECT_TRUE(tickUntil([&] { return runs("server") > serverRuns; }));
  settle();
  EXPECT_EQ(taken(), "server.nut ran 1, shared.nut ran 0, sent nothing, rebuilt");

  // A deploy the server cannot read: said, nothing taken; made readable: taken once.
  deployAllUnreadable("2");
  settle();
  EXPECT_EQ(taken(), kNothing);
  EXPECT_EQ(saidOfEach(std::generic_category().message(EACCES)), "1 1 1") << console.str();
  eachFile([](const fs::path& path) { ASSERT_EQ(::chmod(path.c_str(), 0644), 0); });
  EXPECT_TRUE(tickUntil([&] { return runs("server") > serverRuns && runs("shared") > sharedRuns && sent.size() >= 2; }));
  settle();
  EXPECT_EQ(taken(), "server.nut ran 1, shared.nut ran 1, sent client.nut shared.nut, rebuilt");
  if (!unsupported.empty()) GTEST_SKIP() << "the file system keeps no" << unsupported << ": those rows changed nothing";
}

// A deploy the server cannot read is said once while the same file stays
// unreadable (its mode changed, or written in place), and again, once, for
// the next deploy that cannot be read either: another file, however it was
// put there, even one with the inode number of the file said before.
TEST_F(ReloadWatchTest, EachDeployThatCannotBeReadIsSaidOnce) {
  startScripts();
  const std::string denied = std::generic_category().message(EACCES);
  deployAllUnreadable("2");
  settle();
  EXPECT_EQ(saidOfEach(denied), "1 1 1") << console.str();
  for (const std::string& name : names) {
    const std::string path = dir.file("scripts/" + name);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);  // its owner's group may read it; the server still not
    std::ofstream(path, std::ios::app) << "// written in place\n";
  }
  settle();
  EXPECT_EQ(saidOfEach(denied), "1 1 1") << "the same files, still unreadable";
  deployAllUnreadable("3");
  settle();
  EXPECT_EQ(saidOfEach(denied), "2 2 2") << "other files";
  // Two deploys taken at one reload: the second file has the first one's
  // inode number, mostly, and is another file all the same.
  deployAllUnreadable("4");
  deployAllUnreadable("5");
  settle();
  EXPECT_EQ(saidOfEach(denied), "3 3 3") << "two deploys at once";
  for (const char* version : {"6", "7"}) {
    deployAllUnreadable(version, true);
    settle();
  }
  EXPECT_EQ(saidOfEach(denied), "5 5 5") << "deleted and written anew";
  EXPECT_EQ(taken(), kNothing);
}

// A folder put in a script's place (`mv u.nut u.nut.keep; mkdir u.nut`) is
// said once, as a file the server cannot read is; the old script goes on,
// and the file put back reloads it.
TEST_F(ReloadWatchTest, AFolderPutInAScriptsPlaceIsSaidOnceAndTheFilePutBackReloadsIt) {
  startScripts();
  const fs::path scripts = dir.path / "scripts";
  for (const char* name : {"server.nut", "client.nut"}) {
    fs::rename(scripts / name, scripts / (std::string(name) + ".keep"));
    fs::create_directory(scripts / name);
  }
  settle();
  EXPECT_EQ(saidOfEach("it is a folder"), "1 1 0") << console.str();
  EXPECT_EQ(taken(), kNothing);
  for (const char* name : {"server.nut", "client.nut"}) {
    fs::permissions(scripts / name, fs::perms(0700));
    std::ofstream(scripts / name / "inside.nut") << "local x = 1";
  }
  settle();
  EXPECT_EQ(saidOfEach("it is a folder"), "1 1 0") << "the same folder";
  for (const char* name : {"server.nut", "client.nut"}) {
    fs::remove_all(scripts / name);
    fs::rename(scripts / (std::string(name) + ".keep"), scripts / name);
  }
  EXPECT_TRUE(tickUntil([&] { return runs("server") > serverRuns && !sent.empty(); }));
  settle();
  EXPECT_EQ(taken(), "server.nut ran 1, shared.nut ran 0, sent client.nut, rebuilt");
  EXPECT_EQ(saidOfEach("it is a folder"), "1 1 0");
}

}  // namespace
