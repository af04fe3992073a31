// The world script API through the real server binary: a game-mode script
// changes the weather, and joined clients receive it.
#include <gtest/gtest.h>

#include <optional>

#include "game_clients.h"
#include "network/packets/connection_packets.h"
#include "server_process.h"

namespace {

TEST(WorldApiE2ETest, SkyWindScaleReachesJoinedClients) {
  ServerProcess server;
  server.writeFile("gamemode.nut",
                   "addEventHandler(\"onPlayerMessage\", function(id, text) {\n"
                   "  if (text != \"wind\") return;\n"
                   "  Sky.windScale = 2;\n"
                   "  print(\"wind scale now \" + Sky.windScale);\n"
                   "})\n");
  server.writeConfig("  <script src=\"gamemode.nut\" type=\"server\" />\n");
  ASSERT_TRUE(server.startAndWait()) << server.output();
  GameClients clients(server);
  testclient::GameClient* first = clients.join("Lester");
  testclient::GameClient* second = clients.join("Diego");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);

  ASSERT_TRUE(second->sendChat("wind"));
  ASSERT_TRUE(server.waitForOutput("wind scale now 2\n")) << server.output();
  for (testclient::GameClient* c : {first, second}) {
    const std::optional<PacketWeather> weather = c->waitForRecord<PacketWeather>(5000);
    ASSERT_TRUE(weather) << server.output();
    EXPECT_EQ(weather->mask, PacketWeather::kWindScale);
    EXPECT_EQ(weather->values.windScale, 2.0f);
  }
  // A player who joins later gets the changed sky with its initial state.
  testclient::GameClient* late = clients.join("Milten");
  ASSERT_NE(late, nullptr);
  ASSERT_TRUE(late->initState());
  EXPECT_EQ(late->initState()->weather.windScale, 2.0f);
  EXPECT_EQ(server.stop(SIGINT), 0);
}

}  // namespace
