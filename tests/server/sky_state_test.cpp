/*
 * Tests SkyState, which stores the weather, the rain period, the wind scale and two flags, and
 * passes each change to a send callback given when it is built. The fixture's callback records
 * every packet it is handed, together with its priority, reliability and channel, so a test can
 * compare exact bytes. The checks cover these cases: a setter still stores its value when the send
 * throws; the starting values, with nothing sent; one packet for each setter call; rejected
 * weather values; the rain window; a real network delivery to a connected client; and a sky built
 * with no sender.
 */
#include "server/sky_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netkit/defaults.h"
#include "netkit/peer.h"
#include "network/network.h"
#include "network/packets/packet_table.h"
#include "platform/clock.h"

namespace {

// One recorded send: the used bytes copied out of the stream at the moment of sending, plus the
// priority, reliability and channel passed with them.
struct Sent {
  std::vector<uint8_t> bytes;
  netkit::PacketPriority priority;
  netkit::PacketReliability reliability;
  uint8_t channel;
};

class SkyStateTest : public ::testing::Test {
 protected:
  // Copies only the used part of the stream and returns true as a successful send. It writes to
  // `sent`, which is built after `sky`, but only while a setter runs, so it never touches it
  // before construction ends.
  SkyState sky{[this](NetStream& s, netkit::PacketPriority p, netkit::PacketReliability r, uint8_t c) {
    sent.push_back({std::vector<uint8_t>(s.data(), s.data() + s.bytesUsed()), p, r, c});
    return true;
  }};
  std::vector<Sent> sent;
};

// A setter stores its value whatever telling the players meets (here no
// memory for the packet's command): the change stands, said apart.
TEST(SkyStateNoMemoryTest, ASetterStoresItsValueWhenThePlayersCannotBeTold) {
  // Counts the attempts to send, which shows that each setter still tries to tell the players once
  // before the throw.
  int tries = 0;
  SkyState sky{[&](NetStream&, netkit::PacketPriority, netkit::PacketReliability, uint8_t) -> bool {
    ++tries;
    throw std::bad_alloc();
  }};
  struct Row {
    const char* what;
    std::function<void()> set;
    std::function<bool()> stored;
  } rows[] = {
      {"weather", [&] { sky.setWeather(SkyState::WEATHER_SNOW); },
       [&] { return sky.getWeather() == SkyState::WEATHER_SNOW; }},
      {"wind scale", [&] { sky.setWindScale(2.5f); }, [&] { return sky.getWindScale() == 2.5f; }},
      {"lightning", [&] { sky.setRenderLightning(true); }, [&] { return sky.getRenderLightning(); }},
      {"no rain", [&] { sky.setDontRain(true); }, [&] { return sky.getDontRain(); }},
      {"rain start", [&] { sky.setRainStartTime(3, 4); },
       [&] {
         int32_t h = 0, m = 0;
         sky.getRainStartTime(h, m);
         return h == 3 && m == 4;
       }},
      {"rain stop", [&] { sky.setRainStopTime(5, 6); },
       [&] {
         int32_t h = 0, m = 0;
         sky.getRainStopTime(h, m);
         return h == 5 && m == 6;
       }},
  };
  // For each row, three checks: the bad_alloc must not escape the setter, exactly one send was
  // attempted, and the getter reads the new value anyway.
  for (const Row& r : rows) {
    const int before = tries;
    EXPECT_NO_THROW(r.set()) << r.what;
    EXPECT_EQ(tries, before + 1) << r.what;
    EXPECT_TRUE(r.stored()) << r.what;
  }
}

TEST_F(SkyStateTest, InitialValues) {
  int32_t h, m;
  // Building a sky sets these defaults and, as the last check shows, sends nothing.
  EXPECT_EQ(sky.getWeather(), SkyState::WEATHER_RAIN);
  sky.getRainStartTime(h, m);
  EXPECT_EQ(h, 16);
  EXPECT_EQ(m, 30);
  sky.getRainStopTime(h, m);
  EXPECT_EQ(h, 18);
  EXPECT_EQ(m, 0);
  EXPECT_FLOAT_EQ(sky.getWindScale(), 0.003f);
  EXPECT_FALSE(sky.getRenderLightning());
  EXPECT_FALSE(sky.getDontRain());
  EXPECT_TRUE(sent.empty());
}

TEST_F(SkyStateTest, EachSetterSendsItsDeltaToAll) {
  struct Case {
    std::function<void()> set;
    std::vector<uint8_t> bytes;
  };
  // Each expected packet has the same first byte, then a second byte that differs per setter, then
  // the value. Setting an unchanged weather still sends. 300 and -1 keep only their low 8 bits:
  // 300 - 256 = 44, and -1 becomes 255, as the reads after the loop confirm.
  const Case cases[] = {
      {[&] { sky.setWeather(0); }, {0x8D, 0x01, 0x00}},
      {[&] { sky.setWeather(0); }, {0x8D, 0x01, 0x00}},  // unchanged, sent again
      {[&] { sky.setRainStartTime(20, 15); }, {0x8D, 0x02, 20, 15}},
      {[&] { sky.setRainStopTime(300, -1); }, {0x8D, 0x04, 0x2C, 0xFF}},  // stored in 8 bits
      {[&] { sky.setWindScale(1.0f); }, {0x8D, 0x08, 0x3F, 0x80, 0x00, 0x00}},
      {[&] { sky.setRenderLightning(true); }, {0x8D, 0x10, 0x80}},
      {[&] { sky.setDontRain(true); }, {0x8D, 0x20, 0x80}},
  };
  for (const Case& c : cases) {
    // Cleared before each setter, so exactly one packet must belong to it.
    sent.clear();
    c.set();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bytes, c.bytes);
    // Every change goes out at low priority, reliable, on channel 0.
    EXPECT_EQ(sent[0].priority, netkit::LOW_PRIORITY);
    EXPECT_EQ(sent[0].reliability, netkit::RELIABLE);
    EXPECT_EQ(sent[0].channel, 0);
  }
  int32_t h, m;
  sky.getRainStopTime(h, m);
  EXPECT_EQ(h, 44);
  EXPECT_EQ(m, 255);
  // values() exposes the stored fields directly and reflects the last setter.
  EXPECT_TRUE(sky.values().dontRain);
}

TEST_F(SkyStateTest, WeatherAboveRainIsIgnored) {
  // Both 2 and the largest uint32_t are refused: no packet is sent and the starting weather
  // remains.
  sky.setWeather(2);
  sky.setWeather(static_cast<uint32_t>(-1));
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(sky.getWeather(), SkyState::WEATHER_RAIN);
}

TEST_F(SkyStateTest, RainsStrictlyInsideThePeriod) {
  struct Case {
    uint8_t hour, minute;
    bool raining;
  };
  // The default period from 16:30 to 18:00 excludes both ends. 16:30 and 18:00 read dry, 16:31 and
  // 17:59 read wet, and 8:00 lies outside.
  for (const Case& c : {Case{16, 30, false}, Case{18, 0, false}, Case{16, 31, true}, Case{17, 59, true}, Case{8, 0, false}}) {
    EXPECT_EQ(sky.isRaining(GameTime{0, c.hour, c.minute}), c.raining) << int(c.hour) << ":" << int(c.minute);
  }
  // With the start after the stop (22:00 to 2:00), no hour of the day rains. The period is not
  // carried across midnight.
  sky.setRainStartTime(22, 0);
  sky.setRainStopTime(2, 0);
  for (uint8_t h = 0; h < 24; ++h) EXPECT_FALSE(sky.isRaining(GameTime{0, h, 30})) << int(h);
}

// The sky wired to the network's send-to-all, with a kit client as the one
// joined player: a weather change reaches it as kWeather with its mask.
TEST(SkyStateOverNetwork, ChangesReachTheJoinedPlayers) {
  using namespace netkit;
  // Reports a player only for id 0, and only after the connection handler has stored the client's
  // address. There are two slots, and the player is never marked spawned.
  struct OnePlayer : NetCharacterDirectory {
    std::optional<SystemAddress> player;
    uint32_t playerSlots() const override { return 2; }
    bool findPlayer(int32_t id, SystemAddress& address, bool& spawned) const override {
      if (id != 0 || !player) return false;
      address = *player;
      spawned = false;
      return true;
    }
  } directory;
  Network net;
  net.setCharacterDirectory(&directory);
  // Stores the address of the client when its connection arrives; everything sent later depends on
  // this.
  net.registry().add(kNewIncomingConnection, [&](NetStream&, NetPacketContext& ctx) {
    directory.player = ctx.sender;
    return true;
  });
  NetworkConfig config;
  config.maxSlots = 2;
  // Port 0 lets the system choose the port, and boundPort() gives the one actually bound to the
  // client's connect.
  config.port = 0;
  config.tickRate = 100;
  ASSERT_TRUE(net.start(config));

  Peer client;
  ASSERT_EQ(client.startup(1, 0), StartupResult::kStarted);
  client.setServerPublicKey(builtInServerPublicKey());
  ASSERT_TRUE(client.connect("127.0.0.1", net.boundPort(), kDefaultIncomingPassword.data(),
                             kDefaultIncomingPassword.size()));
  std::vector<std::vector<uint8_t>> received;
  // Runs the main thread's packet step and the client until done() holds,
  // for at most about ten seconds.
  auto pumpUntil = [&](const std::function<bool()>& done) {
    const uint32_t t0 = platform::nowMs();
    while (platform::nowMs() - t0 < 10000) {
      net.processPackets();
      Packet p;
      while (client.receive(p)) {
        if (p.id() == packets::kWeather) received.emplace_back(p.data(), p.data() + p.size());
      }
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  };
  // Until the address is stored, findPlayer fails, so a change sent earlier would reach nobody.
  ASSERT_TRUE(pumpUntil([&] { return directory.player.has_value(); }));

  // Each change goes through sendToAll, which reaches the players the directory reports.
  SkyState sky([&](NetStream& s, PacketPriority p, PacketReliability r, uint8_t c) {
    return net.sendToAll(s, p, r, c);
  });
  sky.setRenderLightning(true);
  sky.setWeather(SkyState::WEATHER_SNOW);
  ASSERT_TRUE(pumpUntil([&] { return received.size() == 2; }));
  // The packets arrive in the order the setters ran, lightning first, with the same bytes the
  // fixture records.
  const std::vector<std::vector<uint8_t>> want = {{0x8D, 0x10, 0x80}, {0x8D, 0x01, 0x00}};
  EXPECT_EQ(received, want);
  client.shutdown(0);
  EXPECT_TRUE(net.stop());
}

TEST(SkyStateWithoutNetwork, SettersStoreAndSendNothing) {
  // Built with no send callback, a setter must still store its value.
  SkyState sky;
  sky.setWindScale(0.5f);
  EXPECT_EQ(sky.getWindScale(), 0.5f);
}

}  // namespace
