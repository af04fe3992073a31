// Chat lines and commands reach the scripts exactly as sent; nothing is
// relayed by the server itself.
#include <gtest/gtest.h>

#include "play_fixture.h"

using namespace worldtest;
using packettest::Bytes;

namespace {

// Only slots 0 and 1 get players here, so chat sent from slot 4 finds no player.
class ChatHandlersTest : public PlayWorld {
 protected:
  void SetUp() override {
    PlayWorld::SetUp();
    a = player(0);
    player(1);
    // Clears what the joins sent, so later calls to drain() see only what the chat handlers send.
    drain();
  }
  std::shared_ptr<RemotePlayer> a;
};

TEST_F(ChatHandlersTest, TextsReachTheEventsUnchanged) {
  PacketChatMessageClient message;
  message.text = "  Hello, everyone!  ";
  receive(0, message);
  PacketChatCommand command;
  command.command = "/kick";
  command.hasParameters = true;
  command.parameters = " 3 too slow ";
  receive(0, command);
  // The same command without parameters is logged with an empty last field, as
  // "command(0,/kick,)".
  command.hasParameters = false;
  receive(0, command);
  // Cancelling changes nothing.
  play.answer = [](const std::string&) { return true; };
  // With the answer now returning true, the message is still logged in the same form.
  receive(0, message);
  EXPECT_EQ(play.log, (std::vector<std::string>{"message(0,  Hello, everyone!  )", "command(0,/kick, 3 too slow )",
                                                "command(0,/kick,)", "message(0,  Hello, everyone!  )"}));
  EXPECT_TRUE(drain().empty());
}

TEST_F(ChatHandlersTest, LongTextsArriveCutTo255Characters) {
  NetStream s;
  s.writeU8(packets::kChatMessage);
  // kUnlimitedChars lets the writer send more than the reader keeps, so 300 characters arrive as
  // the first 255.
  s.writeStr(std::string(300, 'x'), NetStream::kUnlimitedChars);
  receive(0, packettest::bytesOf(s));
  NetStream c;
  c.writeU8(packets::kChatCommand);
  c.writeStr(std::string(256, 'c'), NetStream::kUnlimitedChars);
  // The set bit says parameters follow, so a second string is read; 256 and 400 characters both
  // come out as 255.
  c.writeBit(true);
  c.writeStr(std::string(400, 'p'), NetStream::kUnlimitedChars);
  receive(0, packettest::bytesOf(c));
  EXPECT_EQ(play.log, (std::vector<std::string>{"message(0," + std::string(255, 'x') + ")",
                                                "command(0," + std::string(255, 'c') + "," +
                                                    std::string(255, 'p') + ")"}));
}

TEST_F(ChatHandlersTest, ChatFromAConnectionWithoutAPlayerOrCutIsIgnored) {
  PacketChatMessageClient message;
  message.text = "anyone?";
  receive(4, message);
  PacketChatCommand command;
  command.command = "/help";
  command.hasParameters = true;
  command.parameters = "me";
  const Bytes full = packettest::encode(command);
  // Dropping the last byte leaves the parameter string short, so the read fails, dispatch returns
  // false and no command is logged.
  EXPECT_FALSE(receive(0, Bytes(full.begin(), full.end() - 1)));
  // A chat message id with no text after it fails to read the same way.
  EXPECT_FALSE(receive(0, Bytes{packets::kChatMessage}));
  EXPECT_TRUE(play.log.empty());
}

}  // namespace
