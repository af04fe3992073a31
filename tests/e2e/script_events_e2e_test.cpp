// Events, server functions and hot reload through the real server binary.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "game_clients.h"
#include "network/packets/script_channel_packets.h"
#include "server_process.h"

namespace {

size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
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
  server.writeConfig(
      "  <script src=\"live.nut\" type=\"server\" reload=\"true\" />\n"
      "  <script src=\"fixed.nut\" type=\"server\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  server.writeFile("live.nut", "print(\"live-v2\")\n");
  server.writeFile("fixed.nut", "print(\"fixed-v2\")\n");
  EXPECT_TRUE(server.waitForOutput("live-v2\n", 3000)) << server.output();
  // Give a wrong reload of the other script time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(server.stop(SIGINT), 0);
  const std::string out = server.output();
  EXPECT_EQ(countOf(out, "live-v2\n"), 1u) << out;
  EXPECT_EQ(out.find("fixed-v2"), std::string::npos) << out;
  EXPECT_EQ(out.find("Cannot load"), std::string::npos) << out;
}

TEST(ScriptEventsE2ETest, AChangedClientScriptReachesJoinedPlayers) {
  ServerProcess server;
  server.writeFile("client.nut", "print(\"client-v1\")\n");
  server.writeConfig("  <script src=\"client.nut\" type=\"client\" reload=\"true\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  GameClients clients(server);
  testclient::GameClient* c = clients.join("Lester");
  ASSERT_NE(c, nullptr);
  const std::string changed = "print(\"client-v2\")\n";
  server.writeFile("client.nut", changed);
  // kScriptChannel carries a subtype byte before the record; skip other
  // commands.
  std::optional<PacketScriptReload> reload;
  for (int i = 0; i < 20 && !reload; ++i) {
    const auto packet = c->waitFor(packets::kScriptChannel, 3000);
    ASSERT_TRUE(packet) << server.output();
    if (packet->bytes.size() < 2 || packet->bytes[1] != packets::kScriptReload) continue;
    NetStream s(packet->bytes.data() + 2, packet->bytes.size() - 2, false);
    reload.emplace();
    ASSERT_TRUE(reload->read(s));
  }
  ASSERT_TRUE(reload);
  EXPECT_NE(reload->path.find("client.nut"), std::string::npos) << reload->path;
  EXPECT_EQ(reload->content, changed);
  EXPECT_EQ(server.stop(SIGINT), 0);
}

}  // namespace
