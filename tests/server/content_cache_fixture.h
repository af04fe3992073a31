#pragma once
// The content cache's tests run in a fresh working folder (the cache's paths
// are relative), with a logger whose console text the test reads; the
// server's steps over a server with client scripts and addons on disk.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "foundation/logger.h"
#include "foundation/utilities.h"
#include "foundation/zip_reader.h"
#include "server/server.h"

namespace fs = std::filesystem;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string fixture(const std::string& name) {
  return slurp(std::string(HARROWMERE_SOURCE_DIR) + "/tests/server/fixtures/cache/" + name);
}

inline void spit(const fs::path& path, const std::string& data) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

// Runs in a fresh working folder, the cache's paths being relative, with a
// logger whose console text the test reads.
class ContentCacheTest : public ::testing::Test {
protected:
  void SetUp() override {
    previous_ = fs::current_path();
    std::string tmpl = (fs::temp_directory_path() / "harrowmere-cache-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    fs::current_path(dir_);
    log_ = std::make_unique<Logger>((dir_ / "server.log").string(), console_, false);
  }
  void TearDown() override {
    log_.reset();
    fs::current_path(previous_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string console() const { return console_.str(); }

  fs::path previous_, dir_;
  std::ostringstream console_;
  std::unique_ptr<Logger> log_;
};

// A server over the temporary working folder, with client scripts on disk.
class ServerCacheTest : public ContentCacheTest {
protected:
  void SetUp() override {
    ContentCacheTest::SetUp();
    server = std::make_unique<Server>(*log_);
    server->scriptHost = std::make_unique<ScriptHost>();
    spit("scripts/client/main.nut", "print(\"main\");\n");
    spit("scripts/client/hud.nut", "local hud = {};\n");
    server->scriptHost->clientScripts = {{"scripts/client/main.nut", kSideClient},
                                         {"scripts/client/hud.nut", kSideClient}};
    server->scriptHost->clientModules = {{"modules/client.dll", kSideClient}};
    spit("Addons/MyWorld.VDF", std::string(300000, 'w'));
    spit("Addons/Textures.vdf", "textures");
  }
  void TearDown() override {
    server.reset();
    ContentCacheTest::TearDown();
  }
  bool build() { return server->writePublicConfig() && server->preparePatcherCache(); }

  std::unique_ptr<Server> server;
};

// The archive's script entries, unpacked and unscrambled.
inline std::map<std::string, std::string> archivedScripts(const std::string& key) {
  std::map<std::string, std::string> scripts;
  ZipReader r;
  if (!r.openFile("cache/internal/data.bin", key)) return scripts;
  for (size_t i = 0; i < r.entries().size(); ++i) {
    std::string text;
    if (r.entries()[i].name.rfind("scripts/", 0) != 0 || !r.read(i, text)) continue;
    unscrambleWithKey(text, key);
    scripts[r.entries()[i].name.substr(8)] = text;
  }
  return scripts;
}
