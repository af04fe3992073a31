// The handlers of what a playing client reports: generation checks, the
// model changes and events, what reaches which clients, and packets that are
// cut or carry non-finite numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "network/packets/script_channel_packets.h"
#include "play_fixture.h"

using namespace worldtest;
using packettest::Bytes;

namespace {

// Quiet NaN and infinity build the non-finite coordinates that CutOrNonFinitePacketsAreDropped
// feeds to every handler that reads a position.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Player 0 is A, the sender in every test, and player 1 is B, its only viewer, so relayed packets
// can be checked per slot.
class PlayerHandlersTest : public PlayWorld {
 protected:
  void SetUp() override {
    PlayWorld::SetUp();
    a = player(0);
    b = player(1);
    a->visibleTo.insert(b->id);  // B sees A
    // Mana starts at 10 so that a sync reporting 5 logs mana(0,10,5). The health of 40 in the
    // expected events is what player() leaves.
    a->attributes.mana = 10;
    // Throws away the packets the setup produced, so each test sees only its own traffic.
    drain();
  }

  // Copies A's current sync and health generations, so the packet passes both generation checks
  // unless a test changes them. The angle, state, weapon mode, health and mana are the values the
  // expectations compare against.
  PacketPlayerSyncClient sync(zVEC3 at = {100, 0, 200}) const {
    PacketPlayerSyncClient s;
    s.healthGeneration = a->sync.healthGeneration;
    s.body.syncGeneration = a->sync.generation;
    s.body.position = at;
    s.body.angle = 90;
    s.body.syncState = 3;
    s.body.weaponMode = 2;
    s.body.health = 25;
    s.body.mana = 5;
    return s;
  }

  std::shared_ptr<RemotePlayer> a, b;
};

// A row of the sync table. The offsets are applied to the player's generations before sending,
// moves says whether the position is taken over, and events is the whole log that is expected.
struct SyncCase {
  const char* name;
  int generationOffset;  // added to the player's sync generation
  int healthGenerationOffset;
  uint16_t flags;
  bool moves;
  int32_t health;  // afterwards
  std::vector<std::string> events;
};

TEST_F(PlayerHandlersTest, SyncHonoursBothGenerationsAndTheDeadFlag) {
  // Water level 2 is packed into the flags. Any sync with a current sync generation stores it, the
  // dead case included, as the check on waterLevel expects.
  const uint16_t water = 2 << PlayerSyncBody::kWaterLevelShift;
  const SyncCase cases[] = {
      {"current", 0, 0, water, true, 25, {"weaponMode(0,0,2)", "health(0,40,25)", "mana(0,10,5)"}},
      {"stale sync generation", -1, 0, water, false, 40, {}},
      {"stale health generation", 0, -1, water, true, 40, {"weaponMode(0,0,2)"}},
      {"dead", 0, 0, PlayerSyncBody::kDead | water, false, 0, {"health(0,40,0)", "dead(0,-1)"}},
  };
  for (const SyncCase& c : cases) {
    SCOPED_TRACE(c.name);
    a->attributes.health = 40;
    a->attributes.mana = 10;
    a->weaponMode = 0;
    a->waterLevel = 0;
    a->position = {};
    // Fixed generations keep the offsets plain: an offset of -1 sends 6 instead of 7, and 2
    // instead of 3.
    a->sync.generation = 7;
    a->sync.healthGeneration = 3;
    play.log.clear();
    PacketPlayerSyncClient s = sync();
    // The wire fields are single bytes, so the sum is narrowed to uint8_t.
    s.body.syncGeneration = static_cast<uint8_t>(a->sync.generation + c.generationOffset);
    s.healthGeneration = static_cast<uint8_t>(a->sync.healthGeneration + c.healthGenerationOffset);
    s.body.flags = c.flags;
    EXPECT_TRUE(receive(0, s));
    EXPECT_EQ(play.log, c.events);
    EXPECT_EQ(a->attributes.health, c.health);
    // The position is compared exactly because 100 survives unchanged. Only the angle is
    // quantised.
    EXPECT_EQ(a->position.x, c.moves ? 100.0f : 0.0f);
    EXPECT_EQ(a->waterLevel, c.generationOffset == 0 ? 2 : 0);
    if (c.moves) {
      EXPECT_NEAR(a->angle, 90.0f, 0.01f);  // quantised on the wire
      EXPECT_EQ(a->syncState, 3);
    }
  }
  // The handler relays nothing: the network thread does.
  EXPECT_TRUE(drain().empty());
}

// The first packet sets focus 1 (-1 to 1). The second has no focus flag and clears it (1 to -1).
// The third finds it already cleared and logs nothing. Weapon mode, health and mana change only
// with the first packet, because the later ones repeat the same values.
TEST_F(PlayerHandlersTest, SyncSetsAFocusAndClearsItOnce) {
  PacketPlayerSyncClient s = sync();
  s.body.flags = PlayerSyncBody::kFocus;
  s.body.focusId = 1;
  receive(0, s);
  s.body.flags = 0;
  receive(0, s);
  receive(0, s);
  // Exactly one set-focus and one clear, after the model events of the first packet.
  EXPECT_EQ(play.log, (std::vector<std::string>{"weaponMode(0,0,2)", "health(0,40,25)", "mana(0,10,5)",
                                                "focus(0,-1,1)", "focus(0,1,-1)"}));
}

// Each position-carrying packet with a bad coordinate is still consumed (receive returns true),
// but it changes no model field, raises no event and sends nothing. A truncated record is refused
// outright (false).
TEST_F(PlayerHandlersTest, CutOrNonFinitePacketsAreDropped) {
  const zVEC3 bad[] = {{kNaN, 0, 0}, {0, kInf, 0}, {0, 0, -kInf}};
  for (const zVEC3& at : bad) {
    EXPECT_TRUE(receive(0, sync(at)));
    PacketPlayerCamera camera;
    camera.position = at;
    EXPECT_TRUE(receive(0, camera));
    PacketPlayerShootClient shot;
    shot.position = at;
    shot.munition = 10;
    EXPECT_TRUE(receive(0, shot));
    PacketPlayerUseMobClient mob;
    mob.position = at;
    EXPECT_TRUE(receive(0, mob));
    // With a readied spell, the cast can only be dropped because of its target, not because of the
    // missing spell that ASpellCastReachesTheViewersWithTheValueOne shows.
    a->spellSetup = itemAt(12);
    PacketPlayerMagicCastClient cast;
    cast.hasTarget = true;
    cast.target = at;
    EXPECT_TRUE(receive(0, cast));
  }
  EXPECT_TRUE(play.log.empty());
  EXPECT_EQ(a->position.x, 0.0f);
  EXPECT_EQ(a->cameraPosition.x, 0.0f);
  EXPECT_TRUE(drain().empty());

  // Every shorter copy of a record is not handled at all.
  const Bytes full = packettest::encode(sync());
  // Every strict prefix, from one byte up to one byte short of the full record.
  for (size_t n = 1; n < full.size(); ++n) {
    EXPECT_FALSE(receive(0, Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n))));
  }
  EXPECT_TRUE(play.log.empty());
}

// Slot 5 has no player. Every packet type sent from it is dropped without an event or a reply.
TEST_F(PlayerHandlersTest, ConnectionsWithoutAPlayerAreIgnored) {
  PacketPlayerOverlay overlay;
  overlay.overlayId = 4;
  overlay.apply = true;
  PacketPlayerTeleportClient teleport;
  teleport.type = 1;
  teleport.target = "SPOT";
  PacketPlayerChangeWorld change;
  change.world = "NEWWORLD.ZEN";
  PacketPlayerAniId ani;
  ani.aniId = 5;
  receive(5, sync());
  receive(5, overlay);
  receive(5, teleport);
  receive(5, change);
  receive(5, ani);
  receive(5, PacketPlayerEnterWorld{});
  EXPECT_TRUE(play.log.empty());
  EXPECT_TRUE(drain().empty());
}

// Camera, animation and overlay still apply to a player that has not spawned.
TEST_F(PlayerHandlersTest, CameraAndAnimationChangeTheModelOfAnUnspawnedPlayerToo) {
  a->spawned = false;
  PacketPlayerCamera camera;
  camera.position = {1, 2, 3};
  receive(0, camera);
  PacketPlayerAniId ani;
  // The animation goes to the sender, player 0. B keeps its -1, as the expectation below checks.
  ani.playerId = 6;  // not trusted
  ani.aniId = 17;
  receive(0, ani);
  PacketPlayerOverlay overlay;
  overlay.overlayId = 9;
  overlay.apply = true;
  receive(0, overlay);
  EXPECT_EQ(a->cameraPosition.z, 3.0f);
  EXPECT_EQ(a->animation, 17);
  EXPECT_EQ(b->animation, -1);
  EXPECT_EQ(a->overlays, std::vector<uint8_t>{9});
}

// Each slot entry pairs an item index with a context. Item 11 is ITAR_ARMOR and item 10 is
// ITMW_SWORD, and each slot raises its own event.
TEST_F(PlayerHandlersTest, EquipmentRaisesEventsOnlyForChangedSlotsWithTheirContext) {
  PacketPlayerEquipment e;
  e.mask = PacketPlayerEquipment::slotBit(0) | PacketPlayerEquipment::slotBit(1);
  e.slots[0] = {11, 77};
  e.slots[1] = {10, 88};
  receive(0, e);
  EXPECT_EQ(play.log, (std::vector<std::string>{"armor(0,ITAR_ARMOR)", "melee(0,ITMW_SWORD)"}));
  // The context follows the packet, not the old values: the first entry is -1 here and again after
  // it was set to 5, and the second takes the sword slot's value.
  EXPECT_EQ(a->context, (std::array<int32_t, 2>{-1, 88}));
  EXPECT_EQ(a->equipment[0], itemAt(11));

  // The same armor again: no event, the context stays; an index without an
  // item record unequips the sword.
  play.log.clear();
  a->context = {5, 6};
  // Index 999 has no item record.
  e.slots[1] = {999, 3};
  receive(0, e);
  EXPECT_EQ(play.log, std::vector<std::string>{"melee(0,null)"});
  EXPECT_EQ(a->context, (std::array<int32_t, 2>{-1, 3}));
  EXPECT_EQ(a->equipment[1], nullptr);

  play.log.clear();
  // Spell and right-hand items travel under their own mask bits. The right hand is hand 1, so hand
  // 0 stays empty.
  e.mask = PacketPlayerEquipment::kSpellItem | PacketPlayerEquipment::kRightHandItem;
  e.spellItem = 12;
  e.rightHandItem = 1234;
  receive(0, e);
  EXPECT_EQ(play.log, (std::vector<std::string>{"spellSetup(0,ITRU_FIREBOLT)", "hand(0,1,ITFO_APPLE)"}));
  EXPECT_EQ(a->spellSetup, itemAt(12));
  EXPECT_EQ(a->handItems[1], itemAt(1234));
  EXPECT_EQ(a->handItems[0], nullptr);
}

// An apply followed by a removal of the same overlay, before the next state is sent, leaves
// nothing pending and nothing applied. The same holds for a face animation started and stopped.
TEST_F(PlayerHandlersTest, OverlayAndFaceAnimationTogglesCancelOutBeforeTheNextState) {
  PacketPlayerOverlay overlay;
  overlay.overlayId = 4;
  overlay.apply = true;
  receive(0, overlay);
  EXPECT_EQ(a->sync.pendingOverlays.size(), 1u);
  overlay.apply = false;
  receive(0, overlay);
  EXPECT_TRUE(a->sync.pendingOverlays.empty());
  EXPECT_TRUE(a->overlays.empty());

  PacketPlayerFaceAni face;
  face.faceAniId = 2;
  face.parameter = 1;
  face.start = true;
  receive(0, face);
  // Face animations are keyed by the parameter (1) and hold the animation id (2).
  EXPECT_EQ(a->faceAnis.at(1), 2);
  face.start = false;
  receive(0, face);
  EXPECT_TRUE(a->faceAnis.empty());
  EXPECT_TRUE(a->sync.pendingFaceAnis.empty());
}

// Item 1234 is ITFO_APPLE. Record 50 is an NPC, so the event gets null. Neither shot sends a
// packet.
TEST_F(PlayerHandlersTest, ShootRaisesTheEventWithTheMunitionOrNull) {
  PacketPlayerShootClient shot;
  shot.munition = 1234;
  receive(0, shot);
  shot.munition = 50;  // an NPC record
  receive(0, shot);
  EXPECT_EQ(play.log, (std::vector<std::string>{"shoot(0,ITFO_APPLE)", "shoot(0,null)"}));
  EXPECT_TRUE(drain().empty());
}

TEST_F(PlayerHandlersTest, AWorldChangeUnlessCancelledClearsKnownItemsAndCommandsTheClient) {
  a->world = "OLD.ZEN";
  a->knownGroundItems = {3, 4};
  PacketPlayerChangeWorld change;
  change.world = "NEW.ZEN";
  change.secondName = "START";
  // Answering true to changeWorld cancels it. The world and known items stay as they were, and no
  // command goes out.
  play.answer = [](const std::string& e) { return e == "changeWorld"; };
  receive(0, change);
  EXPECT_EQ(a->world, "OLD.ZEN");
  EXPECT_EQ(a->knownGroundItems.size(), 2u);
  EXPECT_TRUE(drain().empty());

  play.answer = nullptr;
  receive(0, change);
  // The event is raised for the cancelled attempt and again for the accepted one.
  EXPECT_EQ(play.log, (std::vector<std::string>{"changeWorld(0,NEW.ZEN,START)", "changeWorld(0,NEW.ZEN,START)"}));
  EXPECT_EQ(a->world, "NEW.ZEN");
  EXPECT_TRUE(a->knownGroundItems.empty());
  PacketScriptSetWorld command;
  command.world = "NEW.ZEN";
  command.secondName = "START";
  // Only an accepted change sends the client a set-world command on the script channel, with both
  // names.
  EXPECT_EQ(packetsTo(drain(), 0, packets::kScriptChannel), std::vector<Bytes>{packettest::encode(command)});
}

TEST_F(PlayerHandlersTest, EnteringAWorldAddsToTheStreamerAndSendsItemsOnlyToASpawnedPlayer) {
  a->world = "WORLD";
  // The ground item is in A's world. Clearing knownGroundItems makes it new to A again, so a
  // spawned entry streams it.
  createGroundItem(items, itemAt(1234), 1, true, {}, {}, "WORLD", 0);
  drain();
  a->knownGroundItems.clear();
  a->spawned = false;
  // An unspawned player is added to the streamer but receives no item packets. The event is raised
  // in both cases.
  receive(0, PacketPlayerEnterWorld{});
  EXPECT_TRUE(streamer.contains(*a));
  EXPECT_TRUE(drain().empty());
  a->spawned = true;
  receive(0, PacketPlayerEnterWorld{});
  EXPECT_EQ(idsTo(drain(), 0), std::vector<uint8_t>{packets::kItemGroundCreate});
  EXPECT_EQ(a->knownGroundItems.size(), 1u);
  EXPECT_EQ(play.log, (std::vector<std::string>{"enterWorld(0,WORLD)", "enterWorld(0,WORLD)"}));
}

// Without a readied spell the cast is ignored. A cancelled cast is still logged but relayed to no
// one, which is why the log holds three entries.
TEST_F(PlayerHandlersTest, ASpellCastReachesTheViewersWithTheValueOne) {
  PacketPlayerMagicCastClient cast;
  cast.castValue = 77;
  receive(0, cast);  // no readied spell
  EXPECT_TRUE(play.log.empty());

  a->spellSetup = itemAt(12);
  play.answer = [](const std::string&) { return true; };
  receive(0, cast);
  EXPECT_TRUE(drain().empty());

  play.answer = nullptr;
  receive(0, cast);
  cast.hasTarget = true;
  cast.target = {1, 2, 3};
  receive(0, cast);
  EXPECT_EQ(play.log, (std::vector<std::string>{"spellCast(0,ITRU_FIREBOLT,77)", "spellCast(0,ITRU_FIREBOLT,77)",
                                                "spellCast(0,ITRU_FIREBOLT,77)"}));
  const auto sent = drain();
  // The caster gets no copy. Only viewer B receives the relay, one for each cast that was not
  // cancelled.
  EXPECT_TRUE(packetsTo(sent, 0, packets::kPlayerMagicCast).empty());
  const auto toB = packetsTo(sent, 1, packets::kPlayerMagicCast);
  ASSERT_EQ(toB.size(), 2u);
  PacketPlayerMagicCast relayed;
  ASSERT_TRUE(packettest::decode(toB[0], relayed));
  EXPECT_EQ(relayed.characterId, 0);
  // The client's 77 is replaced by 1 in the relay, while hasTarget and the target are passed
  // through.
  EXPECT_EQ(relayed.body.castValue, 1u);
  EXPECT_FALSE(relayed.body.hasTarget);
  ASSERT_TRUE(packettest::decode(toB[1], relayed));
  EXPECT_TRUE(relayed.body.hasTarget);
  EXPECT_EQ(relayed.body.target.y, 2.0f);
}

// A mob use is logged and relayed to B even when the answer cancels it.
TEST_F(PlayerHandlersTest, AMobUseIsRelayedEvenWhenCancelled) {
  play.answer = [](const std::string&) { return true; };
  PacketPlayerUseMobClient mob;
  mob.fromState = 1;
  mob.toState = 2;
  receive(0, mob);
  EXPECT_EQ(play.log, std::vector<std::string>{"mob(0,1,2)"});
  const auto toB = packetsTo(drain(), 1, packets::kPlayerUseMob);
  ASSERT_EQ(toB.size(), 1u);
  PacketPlayerUseMob relayed;
  ASSERT_TRUE(packettest::decode(toB[0], relayed));
  EXPECT_EQ(relayed.body.toState, 2);
}

TEST_F(PlayerHandlersTest, ATeleportNeedsTheGenerationByteAndGoesOutWithTheNextGeneration) {
  struct Case {
    uint8_t generation;
    uint8_t byte;
    bool accepted;
  };
  // The table fixes which byte passes for each generation: at generation 0 only 1 is accepted, at
  // generation 5 only 0. Any other byte leaves the generation alone and sends nothing.
  const Case cases[] = {{0, 1, true}, {0, 0, false}, {5, 0, true}, {5, 1, false}, {5, 5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "generation " << int(c.generation) << " byte " << int(c.byte));
    play.log.clear();
    a->sync.generation = c.generation;
    PacketPlayerTeleportClient t;
    t.type = c.byte;
    t.target = "TOWER";
    receive(0, t);
    const auto sent = drain();
    EXPECT_EQ(play.log.size(), c.accepted ? 1u : 0u);
    // An accepted teleport advances the generation by one.
    EXPECT_EQ(a->sync.generation, c.accepted ? c.generation + 1 : c.generation);
    for (uint16_t slot : {0, 1}) {
      const auto got = packetsTo(sent, slot, packets::kPlayerTeleport);
      ASSERT_EQ(got.size(), c.accepted ? 1u : 0u);
      if (!c.accepted) continue;
      PacketPlayerTeleport out;
      ASSERT_TRUE(packettest::decode(got[0], out));
      EXPECT_EQ(out.characterId, 0);
      // The outgoing type carries the new generation, not the client's byte. Both A and B receive
      // it.
      EXPECT_EQ(out.body.type, c.generation + 1);
      EXPECT_EQ(out.body.target, "TOWER");
    }
  }
  // A cancelled teleport is not confirmed.
  play.answer = [](const std::string&) { return true; };
  a->sync.generation = 0;
  PacketPlayerTeleportClient t;
  t.type = 1;
  receive(0, t);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(a->sync.generation, 0);
}

// Every event removes player 0. Each handler must finish without touching the removed character.
TEST_F(PlayerHandlersTest, AnEventThatRemovesThePlayerEndsNoHandlerBadly) {
  // Scripts kick players from inside any event; the handlers hold the player.
  play.answer = [](const std::string&) {
    CharacterManager::instance().remove(0);
    return false;
  };
  // Recreates player 0 if the previous packet removed it, then restores its readied spell and B's
  // view, so every packet reaches its event again.
  auto rejoin = [&] {
    if (!CharacterManager::instance().get(0)) a = player(0);
    a->spellSetup = itemAt(12);
    a->visibleTo.insert(b->id);
  };
  PacketPlayerChangeWorld change;
  change.world = "NEW.ZEN";
  PacketPlayerMagicCastClient cast;
  PacketPlayerUseMobClient mob;
  PacketPlayerTeleportClient teleport;
  teleport.type = 1;
  PacketPlayerEquipment equipment;
  equipment.mask = PacketPlayerEquipment::slotBit(0) | PacketPlayerEquipment::kSpellItem;
  equipment.slots[0] = {11, 1};
  equipment.spellItem = 12;
  const std::vector<Bytes> packets = {
      packettest::encode(sync()),      packettest::encode(change),   packettest::encode(PacketPlayerEnterWorld{}),
      packettest::encode(cast),        packettest::encode(mob),      packettest::encode(teleport),
      packettest::encode(equipment),   Bytes{187, 0, 1},
  };
  for (const Bytes& packet : packets) {
    SCOPED_TRACE(int(packet[0]));
    rejoin();
    play.log.clear();
    EXPECT_TRUE(receive(0, packet));
    // Each packet raised an event before the player was removed.
    EXPECT_FALSE(play.log.empty());
    EXPECT_EQ(CharacterManager::instance().get(0), nullptr);
    drain();
  }
}

// The stream handed to onPacketStream holds the whole packet with its two header bytes, and its
// read offset is 16 bits, just past them. The logged number is the packet size in bits: 16 for two
// bytes, 32 for four.
TEST_F(PlayerHandlersTest, ScriptPacketsOfSubtypeZeroReachTheEventWithTheirHeader) {
  Bytes seen;
  uint32_t offset = 0;
  play.onPacketStream = [&](std::unique_ptr<NetStream>& p) {
    seen.assign(p->data(), p->data() + p->bytesUsed());
    offset = p->readOffset();
  };
  EXPECT_TRUE(receive(0, Bytes{187, 0}));
  EXPECT_EQ(seen, (Bytes{187, 0}));
  EXPECT_EQ(offset, 16u);
  EXPECT_TRUE(receive(0, Bytes{187, 0, 0xAB, 0xCD}));
  EXPECT_EQ(seen, (Bytes{187, 0, 0xAB, 0xCD}));
  EXPECT_EQ(offset, 16u);
  EXPECT_EQ(play.log, (std::vector<std::string>{"packet(0,16)", "packet(0,32)"}));

  // Other subtypes, a missing subtype and non-players raise nothing.
  EXPECT_TRUE(receive(0, Bytes{187, 1, 0xAB}));
  EXPECT_TRUE(receive(0, Bytes{187}));
  EXPECT_TRUE(receive(5, Bytes{187, 0, 0xAB}));
  auto n = npc();
  EXPECT_TRUE(receive(static_cast<uint16_t>(n->id), Bytes{187, 0, 0xAB}));
  EXPECT_EQ(play.log.size(), 2u);
}

}  // namespace
