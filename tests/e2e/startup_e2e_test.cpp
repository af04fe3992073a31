#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "server_process.h"

namespace {
// The records of server.log without their time stamps; every record must be
// "[YYYY-MM-DD HH:MM:SS] text" ending in CR LF.
std::vector<std::string> logRecords(const std::string& log) {
  static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
  std::vector<std::string> out;
  size_t start = 0, end;
  while ((end = log.find("\r\n", start)) != std::string::npos) {
    std::string rec = log.substr(start, end - start);
    EXPECT_TRUE(std::regex_search(rec, stamp)) << rec;
    EXPECT_EQ(rec.find('\n'), std::string::npos) << "a line feed inside a record: " << rec;
    out.push_back(rec.size() >= 22 ? rec.substr(22) : rec);
    start = end + 2;
  }
  EXPECT_EQ(start, log.size()) << "a record without CR LF";
  return out;
}

size_t count(const std::vector<std::string>& v, const std::string& s) {
  return static_cast<size_t>(std::count(v.begin(), v.end(), s));
}
}  // namespace

TEST(StartupE2ETest, StartsPrintsTheBannerAndStopsWithExitZero) {
  ServerProcess server;
  server.writeConfig("  <world name=\"newworld\\\\newworld.zen\" />\n");
  for (int run = 1; run <= 2; ++run) {
    ASSERT_TRUE(server.startAndWait()) << server.output();
    EXPECT_TRUE(server.running());
    EXPECT_EQ(server.stop(SIGINT), 0) << server.output();
  }
  std::string out = server.output();
  EXPECT_EQ(out.find('\033'), std::string::npos) << "no escapes when output is redirected";
  EXPECT_NE(out.find("-= Harrowmere: Emberfall v0.3.2.1\n"), std::string::npos);
  EXPECT_NE(out.find("* Hostname:\te2e\n"), std::string::npos);
  EXPECT_NE(out.find("* Port:\t\t" + std::to_string(server.port()) + "\n* Download port:\t" +
                     std::to_string(server.port()) + " (TCP)\n"),
            std::string::npos);
  EXPECT_NE(out.find("* World:\tNEWWORLD\\NEWWORLD.ZEN\n"), std::string::npos);
  EXPECT_NE(out.find("\nServer has successfully started...\n"), std::string::npos);

  auto records = logRecords(server.log());
  // Appended across both runs.
  EXPECT_EQ(count(records, "Server has successfully started..."), 2u);
  EXPECT_EQ(count(records, "-== Shutting down ==-"), 2u);
  EXPECT_EQ(count(records, "* Max slots:\t8"), 2u);
  EXPECT_EQ(server.log().find('\033'), std::string::npos);
  // Banner rows keep their order.
  std::vector<std::string> order = {"-= Harrowmere: Emberfall v0.3.2.1", "-= Minimal build version: 0",
                                    "* Debug mode:\tfalse", "* Public:\tfalse", "-= Synchronization =-",
                                    "-= Streamer =-", "-= Instances =-", "-= File Patcher =-", "Loading bans...",
                                    "Server has successfully started...", "-== Shutting down ==-"};
  auto it = records.begin();
  for (const std::string& row : order) {
    it = std::find(it, records.end(), row);
    EXPECT_NE(it, records.end()) << row;
  }
}

TEST(StartupE2ETest, FailedStartsWaitForTheStopAndExitOne) {
  struct Case {
    const char* name;
    std::string config;  // empty: no config.xml at all
    std::string message;
    int sig;
  } cases[] = {
      {"no config", "", "[error] Cannot load config.xml. Error: ", SIGINT},
      {"unknown element on line 12",
       ServerProcess::minimalConfig(ServerProcess::freePort(), std::string(8, '\n') + "<bogus />\n"),
       "[error] Unknown element 'bogus'! (File: config.xml Line: 12)\n", SIGTERM},
  };
  for (const Case& c : cases) {
    ServerProcess server;
    if (!c.config.empty()) server.writeFile("config.xml", c.config);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.waitForOutput("Server failed to start...")) << c.name << "\n" << server.output();
    std::string out = server.output();
    EXPECT_NE(out.find(c.message), std::string::npos) << c.name << "\n" << out;
    EXPECT_NE(out.find("\nServer failed to start...\n\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Server has successfully started..."), std::string::npos);
    EXPECT_TRUE(server.running()) << "waits for Ctrl+C";
    EXPECT_EQ(server.stop(c.sig), 1) << c.name;
    // an owner's tools read the last record for the outcome
    auto records = logRecords(server.log());
    ASSERT_FALSE(records.empty()) << c.name;
    EXPECT_EQ(records.back(), "Server failed to start...") << c.name;
  }
}

TEST(StartupE2ETest, ClosingTheTerminalWarnsThenStops) {
  ServerProcess server;
  server.writeConfig();
  ASSERT_TRUE(server.startAndWait()) << server.output();
  server.sendSignal(SIGHUP);
  EXPECT_EQ(server.waitForExit(), 0);
  std::string out = server.output();
  size_t warning =
      out.find("Warning! Please use CTRL + C, instead of close button to properly close the application.\n");
  ASSERT_NE(warning, std::string::npos) << out;
  EXPECT_LT(warning, out.find("-== Shutting down ==-"));
}

TEST(StartupE2ETest, FatalSignalLeavesACrashReport) {
  ServerProcess server;
  server.writeConfig();
  ASSERT_TRUE(server.startAndWait()) << server.output();
  EXPECT_EQ(server.stop(SIGSEGV), 128 + SIGSEGV);
  std::vector<std::filesystem::path> reports;
  for (auto& e : std::filesystem::directory_iterator(server.dir() / ".sentry-native")) reports.push_back(e.path());
  ASSERT_EQ(reports.size(), 1u);
  std::string report = server.readFile(".sentry-native/" + reports[0].filename().string());
  EXPECT_NE(report.find("signal: " + std::to_string(SIGSEGV) + "\n"), std::string::npos) << report;
  EXPECT_NE(report.find("release: jvx_server@0.3.2.1\n"), std::string::npos) << report;
  EXPECT_NE(report.find("tag hostname: e2e\n"), std::string::npos) << report;
  EXPECT_NE(report.find("tag public: no\n"), std::string::npos) << report;
  EXPECT_NE(report.find("backtrace:\n"), std::string::npos) << report;
}

TEST(StartupE2ETest, UnwritableLogFileLeavesTheConsoleOnly) {
  ServerProcess server;
  server.writeConfig();
  std::filesystem::create_directory(server.dir() / "server.log");  // cannot be opened as a file
  ASSERT_TRUE(server.startAndWait()) << server.output();
  EXPECT_EQ(server.stop(SIGINT), 0);
  std::string out = server.output();
  size_t error = out.find("[error] Cannot open log file server.log");
  EXPECT_NE(error, std::string::npos) << out;
  EXPECT_EQ(out.find("[error] Cannot open log file", error + 1), std::string::npos) << "reported once";
  EXPECT_NE(out.find("-== Shutting down ==-\n"), std::string::npos);
}
