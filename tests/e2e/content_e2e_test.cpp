// The content named by config.xml at start-up: the example game data, name
// lists and waypoints load and show in the banner; the default hero; a broken
// content file ends start-up.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "server_process.h"

namespace {

std::string exampleFile(const std::string& name) {
  std::ifstream in(std::string(HARROWMERE_SOURCE_DIR) + "/examples/data/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const char* kEntries =
    "  <data src=\"data/instances.xml\" />\n"
    "  <mds src=\"data/mds.xml\" />\n"
    "  <faceani src=\"data/faceani.xml\" />\n"
    "  <wayfile src=\"data/newworld.xml\" />\n";

}  // namespace

TEST(ContentE2ETest, ExampleContentShowsInTheBanner) {
  ServerProcess server;
  for (const char* f : {"instances.xml", "mds.xml", "faceani.xml", "newworld.xml"})
    server.writeFile(std::string("data/") + f, exampleFile(f));
  server.writeConfig(kEntries);
  ASSERT_TRUE(server.startAndWait()) << server.output();
  EXPECT_EQ(server.stop(SIGINT), 0);
  std::string out = server.output();
  EXPECT_NE(out.find("-= Instances =-\n* NPCs:\t\t3\n* Items:\t4\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("PC_HERO was not found"), std::string::npos) << "the example data has its hero";
}

TEST(ContentE2ETest, DefaultHeroAfterTheStartWhenTheDataHasNone) {
  ServerProcess server;
  std::string data = exampleFile("instances.xml");
  size_t hero = data.find("<instance>PC_HERO</instance>");
  ASSERT_NE(hero, std::string::npos);
  data.replace(hero, 28, "<instance>PC_OTHER</instance>");
  server.writeFile("data/instances.xml", data);
  server.writeConfig("  <data src=\"data/instances.xml\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  ASSERT_TRUE(server.waitForOutput("PC_HERO was not found")) << server.output();
  EXPECT_EQ(server.stop(SIGINT), 0);
  std::string out = server.output();
  EXPECT_NE(out.find("* NPCs:\t\t3\n"), std::string::npos) << "counted before the default is added";
  size_t started = out.find("Server has successfully started...\n");
  size_t warning = out.find("[warn] PC_HERO was not found in instances, creating default.\n");
  ASSERT_NE(warning, std::string::npos) << out;
  EXPECT_LT(started, warning);
  EXPECT_EQ(out.find("PC_HERO was not found", warning + 30), std::string::npos) << "once";
}

TEST(ContentE2ETest, BrokenContentEndsStartUp) {
  ServerProcess server;
  server.writeFile("ways/bad.xml", "<waypoints zen=\"W\">\n<waypoint name=\"A\" x=\"0\" y=\"nan\" z=\"0\"/>\n</waypoints>\n");
  server.writeConfig("  <wayfile src=\"ways/bad.xml\" />\n");
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(server.waitForOutput("Server failed to start...")) << server.output();
  std::string out = server.output();
  EXPECT_NE(out.find("[error] waypoint: missing position!\n"
                     "Missing syntax: <waypoint x=0.0 y=0.0 z=0.0> (File: ways/bad.xml Line: 2)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(server.stop(SIGINT), 1);
}
