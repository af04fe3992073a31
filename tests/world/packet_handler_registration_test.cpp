/*
 * Checks how the packet handler registry reads records and calls handlers. Each test builds whole
 * packet bytes, id byte first, wraps them in a stream already past that id byte, and calls
 * dispatch. The tests show that a typed handler gets its decoded record and a context carrying the
 * id and receive time, that a truncated record never reaches the handler, that records without
 * fields accept trailing bytes, and that dispatch consumes an id that has no handler.
 */
#include "world/packet_handler_registration.h"

#include <gtest/gtest.h>

#include <vector>

#include "network/packets/connection_packets.h"

namespace {

NetStream packetBytes(const std::vector<uint8_t>& bytes) {
  NetStream s(bytes.data(), bytes.size(), true);
  s.setReadOffset(8);  // as the network's step: behind the id byte
  return s;
}

// Writes the record with its id byte first, as packets::writePacket lays it out, then hands those
// bytes to packetBytes so the stream starts just past the id.
template <class R>
NetStream packetOf(const R& record) {
  NetStream out;
  packets::writePacket(out, record);
  std::vector<uint8_t> bytes(out.data(), out.data() + out.bytesUsed());
  return packetBytes(bytes);
}

PacketConnectionHandshake sampleHandshake() {
  PacketConnectionHandshake h;
  h.clientBuild = 7;
  h.name = "Diego";
  h.mac = "AA";
  h.serial = "S";
  h.uid = "U";
  return h;
}

// The fourth dispatch argument becomes ctx.receivedAt, so the handler sees 777, and ctx.id is the
// id dispatch was called with.
TEST(PacketHandlerRegistrationTest, ATypedHandlerGetsItsRecordRead) {
  PacketHandlerRegistry registry;
  std::vector<std::string> names;
  registerHandler<PacketConnectionHandshake>(
      registry, [&](const PacketConnectionHandshake& h, NetPacketContext& ctx) {
        names.push_back(h.name);
        EXPECT_EQ(ctx.id, PacketConnectionHandshake::id);
        EXPECT_EQ(ctx.receivedAt, 777u);
      });
  NetStream s = packetOf(sampleHandshake());
  netkit::SystemAddress from;
  // A true result together with one recorded name shows the record was read and handed over
  // exactly once.
  EXPECT_TRUE(registry.dispatch(PacketConnectionHandshake::id, s, from, 777));
  EXPECT_EQ(names, std::vector<std::string>{"Diego"});
}

TEST(PacketHandlerRegistrationTest, ARecordThatEndsEarlySkipsTheHandler) {
  PacketHandlerRegistry registry;
  int calls = 0;
  registerHandler<PacketConnectionHandshake>(registry,
                                             [&](const PacketConnectionHandshake&, NetPacketContext&) { ++calls; });
  NetStream full;
  packets::writePacket(full, sampleHandshake());
  netkit::SystemAddress from;
  // Every cut short of the whole record is refused.
  for (size_t cut = 1; cut < full.bytesUsed(); ++cut) {
    // With cut 1 only the id byte is left, and each larger cut ends somewhere inside the fields.
    // Every one of them makes dispatch return false, and calls staying 0 shows the handler is
    // never run on a partial record.
    NetStream s = packetBytes(std::vector<uint8_t>(full.data(), full.data() + cut));
    EXPECT_FALSE(registry.dispatch(PacketConnectionHandshake::id, s, from)) << cut;
  }
  EXPECT_EQ(calls, 0);
}

// A named free function with a file-level counter, so registerHandler is given a plain function
// pointer and must take the record type from its first parameter.
void countReady(const PacketConnectionReady&, NetPacketContext&);
int readyCalls = 0;
void countReady(const PacketConnectionReady&, NetPacketContext&) { ++readyCalls; }

TEST(PacketHandlerRegistrationTest, RecordsWithoutFieldsIgnoreTrailingBytes) {
  PacketHandlerRegistry registry;
  readyCalls = 0;
  registerHandler(registry, &countReady);  // a plain function names its record
  netkit::SystemAddress from;
  // A lone id byte and the same id followed by nine extra bytes both dispatch and both reach the
  // handler, so readyCalls ends at 2.
  for (const auto& bytes : {std::vector<uint8_t>{136}, std::vector<uint8_t>{136, 1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
    NetStream s = packetBytes(bytes);
    EXPECT_TRUE(registry.dispatch(136, s, from));
  }
  EXPECT_EQ(readyCalls, 2);
}

TEST(PacketHandlerRegistrationTest, AnIdWithoutHandlerIsConsumed) {
  PacketHandlerRegistry registry;
  registerHandler<PacketConnectionReady>(registry, [](const PacketConnectionReady&, NetPacketContext&) {});
  NetStream s = packetBytes({162, 1, 2});
  netkit::SystemAddress from;
  // dispatch returns true for an id nobody registered, and has() staying false shows that dispatch
  // does not register anything along the way.
  EXPECT_TRUE(registry.dispatch(162, s, from));
  EXPECT_FALSE(registry.has(162));
}

}  // namespace
