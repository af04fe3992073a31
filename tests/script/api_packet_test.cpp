// The script class Packet: sizes, value views, strings, read failures,
// reset, cloning, the bytes a packet carries, packets lent to scripts, and
// onPacket, which hands a received packet over to the scripts.
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "script/api/packet_class.h"
#include "world/world_events.h"

namespace {

class PacketApiTest : public HostFixture {
protected:
  void SetUp() override {
    HostFixture::SetUp();
    ASSERT_TRUE(host->init(true));
  }
  // Makes the value on top of the stack the global `name` (popped).
  void setGlobal(const char* name) {
    HSQUIRRELVM v = host->vm;
    sq_pushroottable(v);
    sq_pushstring(v, name, -1);
    sq_push(v, -3);
    sq_newslot(v, -3, SQFalse);
    sq_pop(v, 2);
  }
};

constexpr const char* kReadError = "error: Cannot read data from packet!";
constexpr const char* kExpired = "error: Packet is no longer valid: it was lent to scripts for one call only";

TEST_F(PacketApiTest, RoundTrips) {
  check({
      {"local p = Packet(); return p.bitsUsed() + \",\" + p.bytesUsed()", "0,0"},
      {"local p = Packet(); p.writeBool(true); return p.bitsUsed() + \",\" + p.bytesUsed()", "1,1"},
      {"local p = Packet(); for (local i = 0; i < 8; ++i) p.writeBool(true); return p.bytesUsed()", "1"},
      {"local p = Packet(); for (local i = 0; i < 9; ++i) p.writeBool(true); return p.bytesUsed()", "2"},
      // Extra arguments of the two size queries are ignored.
      {"local p = Packet(); p.writeInt8(1); return p.bitsUsed(1)", "8"},
      {"local p = Packet(); p.writeInt16(-1); return p.readUInt16()", "65535"},
      {"local p = Packet(); p.writeUInt8(300); return p.readUInt8()", "44"},
      {"local p = Packet(); p.writeInt8(200); return p.readInt8()", "-56"},
      {"local p = Packet(); p.writeUInt16(40000); return p.readInt16()", "-25536"},
      {"local p = Packet(); p.writeInt32(4294967295); return p.readInt32()", "-1"},
      {"local p = Packet(); p.writeInt32(4294967295); return p.readUInt32()", "4294967295"},
      {"local p = Packet(); p.writeUInt32(-2.9); return p.readInt32()", "-2"},
      {"local p = Packet(); p.writeFloat(1); return p.readFloat()", "1"},
      {"local p = Packet(); p.writeFloat(1.5); return typeof p.readFloat()", "float"},
      {"local p = Packet(); p.writeBool(0); return p.readBool()", "false"},
      {"local p = Packet(); p.writeBool(\"\"); return p.readBool()", "true"},
      {"local p = Packet(); p.writeString(12); local s = p.readString(); return s + \",\" + s.len()", "12,2"},
      {"local p = Packet(); p.writeString(\"\"); return p.readString().len()", "0"},
      {"local p = Packet(); p.writeString(\"ab\\x00cd\"); p.writeUInt8(7); return p.readString() + p.readUInt8()",
       "ab7"},
      // Mixed widths stay packed without alignment.
      {"local p = Packet(); p.writeBool(true); p.writeInt16(-2); p.writeString(\"x y\"); p.writeBool(false);"
       "return p.bitsUsed() > 17 && p.readBool() && p.readInt16() == -2 && p.readString() == \"x y\" && !p.readBool()",
       "true"},
  });
}

TEST_F(PacketApiTest, ReadsFailWithoutTheirBits) {
  check({
      {"return Packet().readInt8()", kReadError},
      {"return Packet().readBool()", kReadError},
      {"return Packet().readString()", kReadError},
      {"local p = Packet(); p.writeInt8(5); return p.readInt16()", kReadError},
      // A failed read leaves the offset where it was.
      {"local p = Packet(); p.writeInt8(5); try p.readInt32(); catch (e) {} return p.readInt8()", "5"},
      // Reads and writes are independent of each other.
      {"local p = Packet(); p.writeInt8(1); p.readInt8(); p.writeInt8(2); p.writeInt8(3); return p.readInt8()", "2"},
      {"local p = Packet(); p.writeInt8(1); p.writeInt8(2); p.readInt8(); p.reset();"
       "local n = p.bitsUsed(); try { p.readInt8(); return \"read\"; } catch (e) { return n + \" \" + e; }",
       "0 Cannot read data from packet!"},
      {"local p = Packet(); p.writeInt8(1); p.reset(); p.writeInt8(9); return p.readInt8() + \",\" + p.bytesUsed()",
       "9,1"},
      // Argument checks.
      {"return Packet(1)", "error: wrong number of parameters"},
      {"return Packet().readInt8(1)", "error: wrong number of parameters"},
      {"local p = Packet(); p.writeInt8(\"x\"); return 0", "error: wrong type (integer expected, got string)"},
      {"return Packet.readInt8.call(null)", "error: wrong type (Packet expected, got null)"},
      {"return Packet.bitsUsed.call(Vec3())", "error: wrong type (Packet expected, got Vec3)"},
      // Unknown, negative and non-player ids are ignored.
      {"local p = Packet(); p.send(0, RELIABLE); p.send(-1, 9); p.sendToAll(UNRELIABLE); return typeof p", "Packet"},
  });
}

TEST_F(PacketApiTest, CloneTakesTheUnreadHalf) {
  check({
      {"local p = Packet(); p.writeInt8(1); p.writeInt8(2); p.writeInt8(3); p.writeInt8(4);"
       "p.readInt8(); p.readInt8(); local c = clone p;"
       "local rest = c.bitsUsed() + \":\" + c.readInt8() + \",\" + c.readInt8();"
       "try { p.readInt8(); return \"source still readable\"; } catch (e) { return rest + \" \" + e; }",
       "16:3,4 Cannot read data from packet!"},
      {"local p = Packet(); p.writeBool(true); p.writeInt8(-3); p.readBool(); local c = clone p;"
       "return c.bitsUsed() + \",\" + c.readInt8()",
       "8,-3"},
  });
}

TEST_F(PacketApiTest, CarriesTheHeaderThenThePaddedPayload) {
  HSQUIRRELVM v = host->vm;
  NetStream stream(true);
  pushBorrowedPacket(v, stream);
  setGlobal("lent");
  EXPECT_EQ(eval("lent.writeUInt8(0xAB); lent.writeBool(true); lent.writeInt16(0x1235); return lent.bitsUsed()"), "25");
  ASSERT_EQ(stream.bytesUsed(), 6u);
  const uint8_t expected[] = {187, 0, 0xAB, 0x89, 0x1A, 0x80};
  for (size_t i = 0; i < sizeof expected; ++i) EXPECT_EQ(stream.data()[i], expected[i]) << i;
  EXPECT_EQ(eval("local c = clone lent; return c.bytesUsed()"), "4");
  EXPECT_EQ(stream.bitsUnread(), 0u);
}

// A client announcing a 2^31-bit string must not make the server allocate.
TEST_F(PacketApiTest, HugeStringLengthIsRefused) {
  HSQUIRRELVM v = host->vm;
  auto stream = std::make_unique<NetStream>(true);
  stream->writeCompressed(0x80000000u);
  stream->writeUInt(0x5A, 8);
  const uint32_t lengthBits = stream->bitsUsed() - 16 - 8;
  pushPacket(v, std::move(stream));
  setGlobal("received");
  EXPECT_EQ(eval("return received.readString()"), kReadError);
  EXPECT_EQ(eval("return received.bitsUsed()"), std::to_string(lengthBits + 8));
  // The offset stayed at the length: the whole payload can still be read.
  EXPECT_EQ(eval("local n = 0; try { while (true) { received.readBool(); ++n; } } catch (e) {} return n"),
            std::to_string(lengthBits + 8));
}

TEST_F(PacketApiTest, LentPacketIsDetachedAfterItsCall) {
  HSQUIRRELVM v = host->vm;
  NetStream stream(false);
  {
    LentPacket lent(v, stream);
    sq_pushobject(v, lent.object());
    setGlobal("kept");
    EXPECT_EQ(eval("kept.writeInt32(7); return kept.bitsUsed()"), "32");
  }
  EXPECT_EQ(stream.bitsUsed(), 32u);
  check({
      {"return kept.bitsUsed()", kExpired},
      {"kept.writeInt8(1)", kExpired},
      {"return clone kept", kExpired},
  });
  EXPECT_EQ(stream.bitsUsed(), 32u);
  // A new lending of the same stream gets a working object of its own.
  pushBorrowedPacket(v, stream);
  setGlobal("again");
  EXPECT_EQ(eval("return again.readInt32() + (again == kept ? \" same\" : \" new\")"), "7 new");
  detachPacket(v, stream);
  EXPECT_EQ(eval("return again.bitsUsed()"), kExpired);
}

TEST_F(PacketApiTest, OnPacketHandlersEachReadFromThePayloadsStart) {
  eval("::reads <- []; for (local i = 0; i < 2; ++i) addEventHandler(\"onPacket\", function(pid, p) {"
       "  ::reads.push(pid + \":\" + p.readUInt8() + \",\" + p.readString() + \",\" + p.bitsUsed()); ::packet <- p })");
  auto packet = std::make_unique<NetStream>(true);
  packet->writeU8(42);
  packet->writeString("hi", 0);
  const uint32_t payloadBits = packet->bitsUsed() - 16;
  EXPECT_FALSE(worldEvents().onPacket(4, packet));
  EXPECT_EQ(packet, nullptr);  // taken over by the scripts
  const std::string row = "4:42,hi," + std::to_string(payloadBits);
  EXPECT_EQ(eval("return ::reads[0] + \" \" + ::reads[1]"), row + " " + row);
  // The scripts own it: it stays usable after the event.
  EXPECT_EQ(eval("::packet.writeInt8(1); return ::packet.readUInt8()"), "42");
}

}  // namespace
