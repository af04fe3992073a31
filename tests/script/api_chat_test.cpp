// Chat lines from scripts: who gets kChatMessage, with which sender, colour and
// text; and the disconnect-reason constants.
#include <gtest/gtest.h>

#include "api_world_fixture.h"
#include "network/packets/connection_packets.h"

namespace {

class ChatApiTest : public ApiWorldFixture {
protected:
  // One received line: "slot:sender:r,g,b:text".
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const nettest::Sent& s : drain()) {
      EXPECT_EQ(s.bytes.at(0), PacketChatMessage::id);
      EXPECT_EQ(s.priority, netkit::LOW_PRIORITY);
      EXPECT_EQ(s.reliability, netkit::RELIABLE_ORDERED);
      EXPECT_EQ(s.channel, 1);
      NetStream stream(s.bytes.data() + 1, s.bytes.size() - 1, false);
      PacketChatMessage m;
      EXPECT_TRUE(m.read(stream));
      out.push_back(std::to_string(s.to.systemIndex) + ":" + std::to_string(m.senderId) + ":" + std::to_string(m.r) +
                    "," + std::to_string(m.g) + "," + std::to_string(m.b) + ":" + m.text);
    }
    return out;
  }
};

using Lines = std::vector<std::string>;

TEST_F(ChatApiTest, EachFunctionReachesItsRecipientsWithItsSender) {
  join(0);
  join(1);
  const int32_t npc = CharacterManager::instance().createNpc(hero)->id;
  const std::string n = std::to_string(npc);
  struct Case {
    std::string code;
    Lines expected;
  } cases[] = {
      {"sendMessageToAll(255, 0, 0, \"hi\")", {"0:-1:255,0,0:hi", "1:-1:255,0,0:hi"}},
      {"sendMessageToAll(256, -1, 12.7, \"\")", {"0:-1:0,255,12:", "1:-1:0,255,12:"}},
      {"sendMessageToPlayer(1, 1, 2, 3, \"you\")", {"1:-1:1,2,3:you"}},
      {"sendMessageToPlayer(" + n + ", 1, 2, 3, \"npc\")", {}},
      {"sendMessageToPlayer(5, 1, 2, 3, \"free slot\")", {}},
      {"sendMessageToPlayer(-5, 1, 2, 3, \"negative\")", {}},
      {"sendPlayerMessageToPlayer(0, 1, 4, 5, 6, \"psst\")", {"1:0:4,5,6:psst"}},
      {"sendPlayerMessageToPlayer(1, 1, 4, 5, 6, \"self\")", {"1:1:4,5,6:self"}},
      {"sendPlayerMessageToPlayer(5, 1, 4, 5, 6, \"from nobody\")", {}},
      {"sendPlayerMessageToPlayer(0, " + n + ", 4, 5, 6, \"to an npc\")", {}},
      {"sendPlayerMessageToAll(1, 7, 8, 9, \"all\")", {"0:1:7,8,9:all", "1:1:7,8,9:all"}},
      {"sendPlayerMessageToAll(" + n + ", 7, 8, 9, \"npc\")", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eval(c.code + "; return 1"), "1") << c.code;
    EXPECT_EQ(lines(), c.expected) << c.code;
  }
}

TEST_F(ChatApiTest, LongTextsAreCutAndBadCallsAreRefused) {
  join(0);
  eval("local s = \"\"; for (local i = 0; i < 300; ++i) s += \"x\"; sendMessageToAll(1, 1, 1, s)");
  const Lines got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), std::string("0:-1:1,1,1:").size() + 255);

  check({
      {"sendMessageToAll(1, 1, \"x\")", "error: wrong number of parameters"},
      {"sendMessageToPlayer(0, 1, 1, 1, 5)",
       "error: parameter 5 has an invalid type 'integer' ; expected: 'string'"},
  });
  EXPECT_TRUE(lines().empty());
}

TEST_F(ChatApiTest, NoPlayersNothingQueued) {
  eval("sendMessageToAll(1, 2, 3, \"anyone?\"); sendPlayerMessageToAll(0, 1, 2, 3, \"?\")");
  EXPECT_TRUE(drain().empty());
}

TEST_F(ChatApiTest, DisconnectReasonsAreCompiledConstants) {
  check({
      {"return DISCONNECTED + \",\" + LOST_CONNECTION + \",\" + HAS_CRASHED + \",\" + AC_SPEED_HACK", "0,1,2,0"},
      {"return getroottable().rawin(\"HAS_CRASHED\")", "false"},
  });
}

}  // namespace
