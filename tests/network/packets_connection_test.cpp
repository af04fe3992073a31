// Connection, world-state and chat records.
#include <gtest/gtest.h>

#include <string>

#include "network/packets/connection_packets.h"
#include "packets_test_util.h"

using namespace packettest;

namespace {

// Builds a connection result that sets only the result code and leaves every branch at its
// defaults. In the vectors the code is the byte after 0x87, so result(5) encodes as 87 05.
PacketConnectionResult result(uint8_t code) {
  PacketConnectionResult r;
  r.result = code;
  return r;
}

// Each case compares a whole encoded record with hand-written bytes. Any change to field order,
// width or byte order fails here and reports the case name.
TEST(ConnectionPackets, GoldenVectors) {
  PacketConnectionResult accepted = result(0);
  accepted.accepted.hostName = "";
  accepted.accepted.downloadToken = "";

  PacketChatCommand noParams;
  noParams.command = "";

  PacketWeather lightning;
  // Only the lightning and dont-rain bits are set. The mask byte 0x30 is therefore followed by
  // just two single bits, 1 then 0, and no other weather value.
  lightning.mask = PacketWeather::kRenderLightning | PacketWeather::kDontRain;
  lightning.values.renderLightning = true;
  lightning.values.dontRain = false;

  PacketChatMessage fromServer;
  // Sender -1 appears as four zero bytes, so ids go on the wire as id plus one, little-endian. The
  // ping list shows the same shift: id 0 becomes 01 00 00 00.
  fromServer.senderId = -1;
  fromServer.r = 1;
  fromServer.g = 2;
  fromServer.b = 3;

  PacketGameTime time;
  time.day = 2;
  time.hour = 8;
  time.minute = 59;
  // Day, hour and minute take one byte each, so 59 is 3B. 4166.0 then follows as a big-endian
  // float, 45 82 30 00.
  time.minuteDuration = 4166.0f;

  PacketServerFps fps;
  // -2 is written as FF FE, a big-endian 16-bit two's-complement value.
  fps.ticks = -2;

  PacketPingList pings;
  // After the count byte 02, each entry is the shifted id followed by a big-endian 16-bit ping. So
  // {0, 0x1234} gives 01 00 00 00 12 34, and {-1, 1} gives 00 00 00 00 00 01.
  pings.entries = {{0, 0x1234}, {-1, 1}};

  struct Case {
    const char* what;
    Bytes got, want;
  };
  const Case cases[] = {
      {"wrong version", encode(result(5)), hex("87 05")},
      {"server full", encode(result(4)), hex("87 04")},
      {"accepted, no downloader", encode(accepted), hex("87 00 00 F0 F0")},
      {"command without parameters", encode(noParams), bits("10001111 11110000 0")},
      {"weather, two bits after the mask", encode(lightning), bits("10001101 00110000 1 0")},
      {"weather, empty mask", encode(PacketWeather{}), hex("8D 00")},
      {"server chat sender", encode(fromServer), hex("8E 00 00 00 00 01 02 03 F0")},
      {"game time", encode(time), hex("8B 02 08 3B 45 82 30 00")},
      {"server fps", encode(fps), hex("8C FF FE")},
      {"ping list", encode(pings), hex("A8 02 01 00 00 00 12 34 00 00 00 00 00 01")},
      {"no fields", encode(PacketHeartbeatClient{}), hex("BA")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

TEST(ConnectionPackets, RoundTripsAndCuts) {
  PacketConnectionHandshake hs;
  hs.clientBuild = 7;
  hs.name = "Diego";
  hs.mac = "00-11-22-33-44-55";
  // Serial and uid are exactly at their 40 and 16 character limits. Nothing is cut, so the strict
  // check can hold.
  hs.serial = std::string(40, 's');
  hs.uid = std::string(16, 'u');
  expectStrict(hs);

  PacketConnectionResult full = result(0);
  // Both downloader bits are set so the URL and group are on the wire. The 32-character token sits
  // at its limit.
  full.accepted.flags = PacketConnectionAccepted::kHasDownloaderUrl | PacketConnectionAccepted::kHasDownloaderGroup;
  full.accepted.hostName = "Old Camp";
  full.accepted.downloadToken = std::string(32, 't');
  full.accepted.downloaderUrl = "http://cdn.example/a";
  full.accepted.downloaderGroup = "eu";
  PacketConnectionResult back = expectRoundTrip(full);
  EXPECT_EQ(back.accepted.downloaderUrl, "http://cdn.example/a");
  EXPECT_EQ(back.accepted.downloaderGroup, "eu");
  expectCutFails(full);

  PacketConnectionResult kicked = result(1);
  kicked.kicked.reason = "bye";
  expectStrict(kicked);
  PacketConnectionResult banned = result(2);
  banned.banned.expiry = 1893456000;
  banned.banned.reason = "cheating";
  EXPECT_EQ(expectRoundTrip(banned).banned.expiry, 1893456000u);
  expectCutFails(banned);
  // Unknown results carry nothing and read fine.
  PacketConnectionResult unknown;
  ASSERT_TRUE(decode(hex("87 03"), unknown));
  EXPECT_EQ(unknown.result, 3);

  PacketInitState init;
  init.playerId = 3;
  init.maxSlots = 32;
  init.hostName = "host";
  init.world = "NEWWORLD\\NEWWORLD.ZEN";
  init.archiveKey = std::string(32, 'k');
  init.day = 1;
  init.hour = 8;
  init.minute = 1;
  init.minuteDuration = 4166.0f;
  init.syncIntervals = {100, 200, 300, 400};
  init.weather.windScale = 0.5f;
  init.weather.dontRain = true;
  init.debugMode = true;
  init.codePage = 1250;
  init.ikarus = true;
  // Beyond the round trip itself, the nested intervals, the weather block and the player id are
  // compared field by field.
  PacketInitState initBack = expectRoundTrip(init);
  EXPECT_EQ(initBack.syncIntervals, init.syncIntervals);
  EXPECT_EQ(initBack.weather, init.weather);
  EXPECT_EQ(initBack.playerId, 3);
  expectCutFails(init);

  PacketWeather every;
  every.mask = PacketWeather::kAll;
  // kAll sends every weather value. The eight values fill the struct in declaration order.
  every.values = {0, 1, 2, 3, 4, 0.25f, true, true};
  EXPECT_EQ(expectRoundTrip(every).values, every.values);
  expectCutFails(every);

  PacketGameTime time;
  // 1.5 is exact as a float, so rounding cannot upset the strict check.
  time.minuteDuration = 1.5f;
  expectStrict(time);

  PacketChatMessageClient chatIn;
  chatIn.text = "hello";
  expectStrict(chatIn);

  PacketChatCommand cmd;
  cmd.command = "/pm";
  cmd.hasParameters = true;
  cmd.parameters = "3 hi";
  EXPECT_EQ(expectRoundTrip(cmd).parameters, "3 hi");
  expectCutFails(cmd);

  PacketPingList pings;
  pings.entries = {{1, 20}, {2, 30}};
  EXPECT_EQ(expectRoundTrip(pings).entries, pings.entries);
  expectCutFails(pings);
}

TEST(ConnectionPackets, StringsAreCutAtTheirLimits) {
  PacketChatMessage chat;
  chat.text = std::string(300, 'x');
  PacketChatMessage back;
  // The writer cuts the text, so 300 characters go out as the first 255 and decode returns exactly
  // those.
  ASSERT_TRUE(decode(encode(chat), back));
  EXPECT_EQ(back.text, std::string(255, 'x'));

  PacketConnectionHandshake hs;
  // Each text is over its limit: name 40 against 32, mac 33, serial 41 and uid 17. Encoding cuts
  // them, so the decoded sizes are the limits themselves.
  hs.name = std::string(40, 'n');
  hs.mac = std::string(33, 'm');
  hs.serial = std::string(41, 's');
  hs.uid = std::string(17, 'u');
  PacketConnectionHandshake hsBack;
  ASSERT_TRUE(decode(encode(hs), hsBack));
  EXPECT_EQ(hsBack.name.size(), 32u);
  EXPECT_EQ(hsBack.mac.size(), 32u);
  EXPECT_EQ(hsBack.serial.size(), 40u);
  EXPECT_EQ(hsBack.uid.size(), 16u);
}

TEST(ConnectionPackets, EachOptionalFieldAlone) {
  PacketConnectionResult accepted = result(0);
  accepted.accepted.hostName = "Old Camp";
  accepted.accepted.downloadToken = "token";
  accepted.accepted.downloaderUrl = "http://cdn.example/a";
  accepted.accepted.downloaderGroup = "eu";
  // The lambda puts one downloader bit at a time into flags, so each optional text is checked with
  // only its own bit set.
  expectEachBitAlone(accepted,
                     PacketConnectionAccepted::kHasDownloaderUrl | PacketConnectionAccepted::kHasDownloaderGroup,
                     [](PacketConnectionResult& p, uint64_t bit) { p.accepted.flags = static_cast<uint8_t>(bit); });
  accepted.accepted.flags = PacketConnectionAccepted::kHasDownloaderGroup;
  PacketConnectionResult groupOnly = expectRoundTrip(accepted);
  EXPECT_EQ(groupOnly.accepted.downloaderGroup, "eu");
  // With only the group bit set, the URL is not sent. It decodes empty even though the record held
  // one.
  EXPECT_EQ(groupOnly.accepted.downloaderUrl, "");

  PacketWeather weather;
  weather.values = {5, 1, 2, 3, 4, 0.25f, true, true};
  expectEachBitAlone(weather, PacketWeather::kAll, [](PacketWeather& p, uint64_t bit) { p.mask = static_cast<uint8_t>(bit); });

  PacketChatCommand cmd;
  cmd.command = "/pm";
  cmd.parameters = "3 hi";
  // hasParameters is left as constructed while parameters holds text.
  expectStrict(cmd);
}

// Texts longer than their limit, as another sender may write them.
TEST(ConnectionPackets, TextsOverTheirLimitAreCutWhenRead) {
  using HS = PacketConnectionHandshake;
  HS hs;
  hs.name = "n";
  hs.mac = "m";
  hs.serial = "s";
  hs.uid = "u";
  // These read-side limits are the same ones the writer applies in StringsAreCutAtTheirLimits: 32,
  // 32, 40 and 16.
  expectTextCutWhenRead(hs, [](HS& p) -> std::string& { return p.name; }, 32);
  expectTextCutWhenRead(hs, [](HS& p) -> std::string& { return p.mac; }, 32);
  expectTextCutWhenRead(hs, [](HS& p) -> std::string& { return p.serial; }, 40);
  expectTextCutWhenRead(hs, [](HS& p) -> std::string& { return p.uid; }, 16);

  using CR = PacketConnectionResult;
  CR accepted = result(0);
  // Both downloader bits must be set, or the URL and group texts would not be on the wire to be
  // cut.
  accepted.accepted.flags = PacketConnectionAccepted::kHasDownloaderUrl | PacketConnectionAccepted::kHasDownloaderGroup;
  accepted.accepted.hostName = "h";
  accepted.accepted.downloadToken = "t";
  accepted.accepted.downloaderUrl = "u";
  accepted.accepted.downloaderGroup = "g";
  expectTextCutWhenRead(accepted, [](CR& p) -> std::string& { return p.accepted.hostName; }, 32);
  expectTextCutWhenRead(accepted, [](CR& p) -> std::string& { return p.accepted.downloadToken; }, 32);
  expectTextCutWhenRead(accepted, [](CR& p) -> std::string& { return p.accepted.downloaderUrl; }, 128);
  expectTextCutWhenRead(accepted, [](CR& p) -> std::string& { return p.accepted.downloaderGroup; }, 64);
  // The result code picks which reason is read: 1 reads the kicked reason and 2 the banned one.
  // Both are limited to 255 characters.
  expectTextCutWhenRead(result(1), [](CR& p) -> std::string& { return p.kicked.reason; }, 255);
  expectTextCutWhenRead(result(2), [](CR& p) -> std::string& { return p.banned.reason; }, 255);

  PacketInitState init;
  init.hostName = "h";
  init.world = "w";
  init.archiveKey = "k";
  expectTextCutWhenRead(init, [](PacketInitState& p) -> std::string& { return p.hostName; }, 32);
  expectTextCutWhenRead(init, [](PacketInitState& p) -> std::string& { return p.world; }, 32);
  expectTextCutWhenRead(init, [](PacketInitState& p) -> std::string& { return p.archiveKey; }, 32);

  expectTextCutWhenRead(PacketChatMessageClient{}, [](PacketChatMessageClient& p) -> std::string& { return p.text; }, 255);
  expectTextCutWhenRead(PacketChatMessage{}, [](PacketChatMessage& p) -> std::string& { return p.text; }, 255);
  PacketChatCommand cmd;
  cmd.command = "/c";
  // hasParameters must be true. The command vector shows a clear flag as a single 0 bit with
  // nothing after it, so otherwise there would be no parameters text to cut.
  cmd.hasParameters = true;
  cmd.parameters = "p";
  expectTextCutWhenRead(cmd, [](PacketChatCommand& p) -> std::string& { return p.command; }, 255);
  expectTextCutWhenRead(cmd, [](PacketChatCommand& p) -> std::string& { return p.parameters; }, 255);
}

TEST(ConnectionPackets, ListCountsAreCheckedBeforeAllocating) {
  // A ping list that announces 255 entries with only one present.
  PacketPingList pings;
  // Count FF is followed by a single six-byte entry, so the read must fail. The entries staying
  // empty shows that no partial list is kept.
  EXPECT_FALSE(decode(hex("A8 FF 01 00 00 00 00 10"), pings));
  EXPECT_TRUE(pings.entries.empty());
  // A writer never sends more entries than the count byte can say.
  PacketPingList many;
  // 300 default entries exceed what the one-byte count can hold, so the writer sends only the
  // first 255.
  many.entries.resize(300);
  PacketPingList back;
  ASSERT_TRUE(decode(encode(many), back));
  EXPECT_EQ(back.entries.size(), 255u);
}

}  // namespace
