// The streamer: who sees whom (camera distance in the x-z plane with <=,
// height, world, virtual world), the drop and add passes with their packets,
// events and relay changes, removal, the position summary and the nearby
// query.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <set>

#include "network/packets/character_packets.h"
#include "streamer_world_fixture.h"
#include "world/npc_lifecycle.h"
#include "world/world_generation.h"

using namespace worldtest;

namespace {

constexpr uint8_t kUnstream = packets::kCharacterUnstream;
constexpr uint8_t kPlayerSpawn = packets::kPlayerSpawn;
constexpr uint8_t kNpcSpawn = packets::kNPCSpawn;
constexpr uint8_t kInfo = packets::kStreamerInfo;

using Ids = std::vector<uint8_t>;

std::vector<int32_t> sorted(std::vector<int32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::vector<int32_t> sorted(const CharacterIdSet& s) { return sorted(std::vector<int32_t>(s.begin(), s.end())); }

class StreamerTest : public StreamerWorld {
 protected:
  template <class C>
  std::shared_ptr<C> added(std::shared_ptr<C> c) {
    streamer.add(c);
    return c;
  }
  std::vector<nettest::Sent> refresh() {
    drain();
    events.events.clear();
    streamer.refresh(net);
    return drain();
  }
};

}  // namespace

TEST_F(StreamerTest, VisibilityIsTheCameraDistanceInThePlaneAndTheHeight) {
  struct Case {
    const char* what;
    zVEC3 target;
    bool visible;
  };
  auto viewer = player(0, {0, 0, 0});
  viewer->position = {50000, 0, 50000};  // the camera counts, not the body
  for (const Case& c : {Case{"3000 away", {3000, 0, 0}, true}, Case{"3600 away", {0, 0, 3600}, false},
                        Case{"exactly the radius", {2100, 0, 2800}, true},
                        Case{"3000 away, 2100 higher", {3000, 2100, 0}, false},
                        Case{"2000 higher", {0, 2000, 0}, true}}) {
    auto target = npc(c.target);
    EXPECT_EQ(streamer.isVisible(*viewer, *target).visible, c.visible) << c.what;
    EXPECT_TRUE(streamer.isVisible(*viewer, *target).sameWorld);
  }
  auto near = npc({100, 0, 100});
  auto check = [&](const char* what, bool visible, bool sameWorld, bool sameVirtual) {
    const VisibilityResult r = streamer.isVisible(*viewer, *near);
    EXPECT_EQ(r.visible, visible) << what;
    EXPECT_EQ(r.sameWorld, sameWorld) << what;
    EXPECT_EQ(r.sameVirtualWorld, sameVirtual) << what;
  };
  check("near", true, true, true);
  near->invisible = true;
  check("invisible", false, true, true);
  near->invisible = false;
  near->spawned = false;
  check("unspawned", false, true, true);
  near->spawned = true;
  near->virtualWorld = 1;
  check("other virtual world", false, true, false);
  near->virtualWorld = 0;
  near->world = "world";
  check("world differing in case", false, false, true);
  near->world = "WORLD";
  viewer->spawned = false;
  check("the viewer's own spawn state does not count", true, true, true);
}

TEST_F(StreamerTest, ThePassesSpawnAndUnstreamWithEventsAndRelays) {
  auto viewer = added(player(0));
  auto other = added(player(1, {1000, 0, 0}));
  auto n = added(npc({0, 0, 1500}));
  auto far = added(npc({8000, 0, 0}));
  auto sent = refresh();
  // Each player's cells in (x, z) order: the viewer finds the NPC's cell
  // (0, 1) before the other player's (1, 0).
  EXPECT_EQ(idsTo(sent, 0), (Ids{kNpcSpawn, kPlayerSpawn}));
  EXPECT_EQ(idsTo(sent, 1), (Ids{kPlayerSpawn, kNpcSpawn}));
  EXPECT_EQ(sorted(viewer->visibleList), sorted(std::vector<int32_t>{other->id, n->id}));
  EXPECT_EQ(sorted(n->visibleTo), (std::vector<int32_t>{0, 1}));
  EXPECT_TRUE(far->visibleTo.empty());
  EXPECT_EQ(sorted(relays(n->id)), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(relays(other->id), (std::vector<int32_t>{0}));
  EXPECT_EQ(events.events.size(), 4u);
  EXPECT_NE(std::find(events.events.begin(), events.events.end(), Event{"spawn", 0, n->id}), events.events.end());

  // Nothing changes, nothing is sent.
  EXPECT_TRUE(refresh().empty());
  EXPECT_TRUE(events.events.empty());

  // The NPC walks away from the viewer but stays near the other player.
  n->position = {4000, 0, 0};
  sent = refresh();
  EXPECT_EQ(idsTo(sent, 0), Ids{kUnstream});
  EXPECT_EQ(decode<PacketCharacterUnstream>(sent[0]).characterId, n->id);
  EXPECT_TRUE(idsTo(sent, 1).empty());
  EXPECT_EQ(events.events, (std::vector<Event>{{"unspawn", 0, n->id}}));
  EXPECT_EQ(relays(n->id), (std::vector<int32_t>{1}));
  EXPECT_EQ(n->visibleTo, (CharacterIdSet{1}));
  EXPECT_EQ(viewer->visibleList, (CharacterIdSet{other->id}));
}

TEST_F(StreamerTest, TheAddPassLooksAroundThePlayersOwnPosition) {
  // The camera is far from the body: the grid is asked around the body, the
  // distance is measured from the camera.
  auto viewer = added(player(0, {0, 0, 0}));
  viewer->cameraPosition = {20000, 0, 0};
  auto nearBody = added(npc({100, 0, 0}));
  auto nearCamera = added(npc({20100, 0, 0}));
  refresh();
  EXPECT_TRUE(viewer->visibleList.empty());
  viewer->cameraPosition = {0, 0, 0};
  refresh();
  EXPECT_EQ(viewer->visibleList, (CharacterIdSet{nearBody->id}));
  (void)nearCamera;
}

TEST_F(StreamerTest, ACancelledSpawnIsTriedAgainAtTheNextRefresh) {
  auto viewer = added(player(0));
  auto n = added(npc({100, 0, 0}));
  events.onSpawn = [](int32_t, int32_t) { return true; };
  auto sent = refresh();
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(events.events, (std::vector<Event>{{"spawn", 0, n->id}}));
  EXPECT_TRUE(viewer->visibleList.empty());
  EXPECT_TRUE(relays(n->id).empty());
  events.onSpawn = nullptr;
  sent = refresh();
  EXPECT_EQ(idsTo(sent, 0), Ids{kNpcSpawn});
  EXPECT_EQ(viewer->visibleList, (CharacterIdSet{n->id}));
}

TEST_F(StreamerTest, ASpawnHandlerThatMovesTheTargetAwayLeavesItUnspawned) {
  auto viewer = added(player(0));
  auto n = added(npc({100, 0, 0}));
  events.onSpawn = [&](int32_t, int32_t) {
    n->setPosition({100000, 0, 0});
    return false;
  };
  auto sent = refresh();
  EXPECT_EQ(events.events, (std::vector<Event>{{"spawn", 0, n->id}}));
  EXPECT_TRUE(idsTo(sent, 0).empty());
  EXPECT_TRUE(viewer->visibleList.empty());
  EXPECT_TRUE(n->getVisibleTo().empty());
  EXPECT_TRUE(relays(n->id).empty());
}

TEST_F(StreamerTest, AnUnspawnedPlayerLosesEverythingAndIsLostByAll) {
  auto viewer = added(player(0));
  auto other = added(player(1, {500, 0, 0}));
  auto a = added(npc({100, 0, 0}));
  auto b = added(npc({0, 0, 100}));
  refresh();
  viewer->spawned = false;
  const auto sent = refresh();
  const Ids to0 = idsTo(sent, 0);
  EXPECT_EQ(to0, (Ids{kUnstream, kUnstream, kUnstream}));
  EXPECT_EQ(idsTo(sent, 1), Ids{kUnstream});
  EXPECT_TRUE(viewer->visibleList.empty());
  EXPECT_EQ(events.events.size(), 4u);
  for (int32_t id : {other->id, a->id, b->id})
    EXPECT_NE(std::find(events.events.begin(), events.events.end(), Event{"unspawn", 0, id}), events.events.end());
  EXPECT_EQ(other->visibleList, (CharacterIdSet{a->id, b->id}));
  EXPECT_TRUE(relays(viewer->id).empty());
  EXPECT_EQ(relays(a->id), (std::vector<int32_t>{1}));
}

TEST_F(StreamerTest, RemovalNotifiesOnlyWhenAskedAndEmptiesTheRelays) {
  for (const bool notify : {true, false}) {
    SCOPED_TRACE(notify);
    auto viewer = added(player(0));
    auto other = added(player(1, {500, 0, 0}));
    auto n = added(npc({100, 0, 0}));
    refresh();
    ASSERT_EQ(sorted(relays(other->id)), (std::vector<int32_t>{0}));
    ASSERT_EQ(sorted(relays(n->id)), (std::vector<int32_t>{0, 1}));

    drain();
    events.events.clear();
    EXPECT_TRUE(streamer.remove(*other, net, notify));
    const auto sent = drain();
    EXPECT_EQ(idsTo(sent, 0), notify ? Ids{kUnstream} : Ids{});
    EXPECT_EQ(events.events.empty(), !notify);
    EXPECT_TRUE(idsTo(sent, 1).empty());
    // Neither side keeps anything: sets, lists, relays both ways.
    EXPECT_EQ(viewer->visibleList, (CharacterIdSet{n->id}));
    EXPECT_EQ(n->visibleTo, (CharacterIdSet{0}));
    EXPECT_TRUE(other->visibleList.empty());
    EXPECT_TRUE(other->visibleTo.empty());
    EXPECT_TRUE(relays(other->id).empty());
    EXPECT_EQ(relays(n->id), (std::vector<int32_t>{0}));
    EXPECT_EQ(other->gridHandle & StreamerGrid::kIndexMask, StreamerGrid::kNoNode);
    EXPECT_FALSE(streamer.remove(*other, net, notify));
    EXPECT_EQ(streamer.players.size(), 1u);
    EXPECT_EQ(streamer.characters.size(), 2u);

    // Adding it twice puts it in once.
    streamer.add(other);
    streamer.add(other);
    EXPECT_EQ(streamer.players.size(), 2u);
    EXPECT_EQ(streamer.characters.size(), 3u);

    for (auto& c : std::vector<std::shared_ptr<NPC>>{viewer, other, n}) {
      streamer.remove(*c, net, false);
      CharacterManager::instance().remove(c->id);
    }
    events.events.clear();
  }
}

TEST_F(StreamerTest, AViewerSentToAnotherWorldDuringRemovalNoticesGetsNoStaleUnstream) {
  auto a = added(player(0));
  auto b = added(player(1, {200, 0, 0}));
  auto leaving = added(player(2, {400, 0, 0}));
  refresh();
  ASSERT_EQ(leaving->visibleTo, (CharacterIdSet{0, 1}));

  // The first notice's handler sends the other viewer to another world: its
  // client loads that world and forgets every character.
  int32_t moved = -1;
  events.onUnspawn = [&](int32_t viewer, int32_t) {
    if (moved != -1) return;
    moved = viewer == 0 ? 1 : 0;
    CharacterManager::instance().getPlayer(moved)->setWorld("OTHER");
  };
  drain();
  events.events.clear();
  EXPECT_TRUE(streamer.remove(*leaving, net, true));
  const auto sent = drain();
  const int32_t notified = moved == 0 ? 1 : 0;
  EXPECT_EQ(idsTo(sent, static_cast<uint16_t>(moved)), Ids{});
  EXPECT_EQ(events.events, (std::vector<Event>{{"unspawn", notified, leaving->id}, {"unspawn", notified, moved}}));
}

TEST_F(StreamerTest, ACharacterUnspawnedAndSpawnedBetweenRefreshesIsRelayedAgain) {
  for (const bool isPlayer : {true, false}) {
    SCOPED_TRACE(isPlayer ? "player" : "NPC");
    auto viewer = added(player(0));
    auto other = added(player(2, {0, 0, 800}));
    std::shared_ptr<NPC> target;
    if (isPlayer)
      target = added(player(1, {500, 0, 0}));
    else
      target = added(npc({500, 0, 0}));
    refresh();
    ASSERT_EQ(sorted(relays(target->id)), (std::vector<int32_t>{0, 2}));

    // Its viewers keep it: they learn of neither the unspawn nor the spawn.
    unspawn(*target);
    spawn(*target);
    EXPECT_TRUE(refresh().empty());
    EXPECT_TRUE(events.events.empty());
    EXPECT_EQ(sorted(target->getVisibleTo()), (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(sorted(relays(target->id)), (std::vector<int32_t>{0, 2}));

    // Spawning it again while spawned, as a respawn handler does, keeps
    // one relay per viewer.
    spawn(*target);
    drain();
    EXPECT_EQ(sorted(relays(target->id)), (std::vector<int32_t>{0, 2}));

    // A refresh between unspawn and spawn: lost, then found again.
    unspawn(*target);
    auto sent = refresh();
    EXPECT_EQ(idsTo(sent, 0), Ids{kUnstream});
    EXPECT_TRUE(relays(target->id).empty());
    spawn(*target);
    sent = refresh();
    EXPECT_EQ(idsTo(sent, 0), Ids{isPlayer ? kPlayerSpawn : kNpcSpawn});
    EXPECT_EQ(sorted(relays(target->id)), (std::vector<int32_t>{0, 2}));

    for (auto& c : std::vector<std::shared_ptr<NPC>>{viewer, other, target}) {
      streamer.remove(*c, net, false);
      CharacterManager::instance().remove(c->id);
    }
  }
}

TEST_F(StreamerTest, AnNpcIdReusedBetweenRefreshesIsANewNpcToItsViewers) {
  auto viewer = added(player(0));
  auto old = createServerNpc(&hero, "Old", "WORLD");
  old->position = {500, 0, 0};
  spawn(*old);
  refresh();
  ASSERT_EQ(relays(old->id), (std::vector<int32_t>{0}));
  const int32_t id = old->id;

  // Destroyed and created again under the same id, spawned at once.
  destroyServerNpc(id);
  old.reset();
  auto fresh = createServerNpc(&hero, "Fresh", "WORLD");
  ASSERT_EQ(fresh->id, id);
  fresh->position = {500, 0, 0};
  spawn(*fresh);
  EXPECT_TRUE(viewer->visibleList.empty());
  drain();
  EXPECT_TRUE(relays(id).empty());
  const auto sent = refresh();
  EXPECT_EQ(idsTo(sent, 0), Ids{kNpcSpawn});
  EXPECT_EQ(events.events, (std::vector<Event>{{"spawn", 0, id}}));
  EXPECT_EQ(relays(id), (std::vector<int32_t>{0}));
  EXPECT_EQ(fresh->visibleTo, (CharacterIdSet{0}));
}

TEST_F(StreamerTest, WorldAndVirtualWorldChanges) {
  auto viewer = added(player(0));
  auto mover = added(player(1, {500, 0, 0}));
  auto n = added(npc({100, 0, 0}));
  auto elsewhere = added(npc({100, 0, 0}, "OTHER"));
  refresh();
  ASSERT_EQ(mover->visibleList, (CharacterIdSet{viewer->id, n->id}));

  // A world change takes the player out at once, with notices to its viewers.
  drain();
  events.events.clear();
  mover->setWorld("OTHER");
  auto sent = drain();
  EXPECT_EQ(idsTo(sent, 0), Ids{kUnstream});
  EXPECT_EQ(events.events, (std::vector<Event>{{"unspawn", 0, mover->id}}));
  EXPECT_FALSE(streamer.contains(*mover));
  EXPECT_TRUE(relays(mover->id).empty());
  EXPECT_EQ(relays(n->id), (std::vector<int32_t>{0}));
  EXPECT_EQ(relays(viewer->id), std::vector<int32_t>{});

  // Back in the streamer (the client entered the new world), it sees that world.
  streamer.add(mover);
  sent = refresh();
  EXPECT_EQ(idsTo(sent, 1), Ids{kNpcSpawn});
  EXPECT_EQ(mover->visibleList, (CharacterIdSet{elsewhere->id}));
  EXPECT_TRUE(idsTo(sent, 0).empty());

  // A virtual world change is seen at the next refresh, by both sides.
  viewer->world = "OTHER";
  refresh();
  ASSERT_EQ(viewer->visibleList, (CharacterIdSet{mover->id, elsewhere->id}));
  viewer->virtualWorld = 7;
  sent = refresh();
  EXPECT_EQ(idsTo(sent, 0), (Ids{kUnstream, kUnstream}));
  EXPECT_EQ(idsTo(sent, 1), Ids{kUnstream});
  EXPECT_TRUE(viewer->visibleList.empty());
  EXPECT_TRUE(viewer->visibleTo.empty());
}

TEST_F(StreamerTest, TheInfoStepListsUnseenPlayersOfTheSamePlace) {
  auto viewer = added(player(0));
  std::vector<std::shared_ptr<RemotePlayer>> unseen;
  // 7 player slots are not enough for 20 unseen players: make more room.
  CharacterManager::instance().init(32);
  net.threadState().slotCount = 32;
  for (uint16_t i = 1; i <= 20; ++i) {
    auto p = added(player(i, {10000.0f * i, 0, 0}));
    p->angle = static_cast<float>(i);
    unseen.push_back(p);
  }
  unseen[4]->position = {10, 0, 10};  // in range...
  unseen[4]->invisible = true;        // ...but invisible: listed
  added(player(21, {100000, 0, 0}, "WORLD", 1));  // other virtual world: never listed
  added(player(22, {0, 0, 0}, "OTHER"));          // other world: never listed
  added(npc({50000, 0, 0}));                       // NPCs are never listed
  refresh();
  drain();
  streamer.sendInfo(net);
  const auto sent = drain();
  std::vector<nettest::Sent> toViewer;
  for (const auto& s : sent)
    if (s.to.systemIndex == 0) toViewer.push_back(s);
  ASSERT_EQ(toViewer.size(), 2u);
  const auto first = decode<PacketStreamerInfo>(toViewer[0]);
  const auto second = decode<PacketStreamerInfo>(toViewer[1]);
  ASSERT_EQ(first.entries.size(), 16u);
  ASSERT_EQ(second.entries.size(), 4u);
  // The last candidate first.
  EXPECT_EQ(first.entries[0].characterId, 20);
  EXPECT_EQ(first.entries[15].characterId, 5);
  EXPECT_EQ(second.entries[0].characterId, 4);
  EXPECT_EQ(second.entries[3].characterId, 1);
  EXPECT_EQ(first.entries[0].position.x, 200000.0f);
  EXPECT_NEAR(first.entries[0].angle, 20.0f, 0.01f);
  EXPECT_EQ(toViewer[0].reliability, netkit::UNRELIABLE);
  EXPECT_EQ(toViewer[0].channel, 0);
  // The players in other places get nothing about this world.
  EXPECT_TRUE(idsTo(sent, 21).empty());
  for (const auto& s : sent) EXPECT_EQ(s.bytes[0], kInfo);
}

TEST_F(StreamerTest, FindNearbyPlayersListsSpawnedCharactersOfThePlace) {
  auto p = added(player(0, {0, 0, 0}));
  auto high = added(npc({300, 50000, 0}));  // the height does not count
  auto edge = added(npc({0, 0, 2500}));
  auto outside = added(npc({0, 0, 2501}));
  auto hidden = added(npc({10, 0, 0}));
  hidden->invisible = true;  // invisibility does not count
  auto unspawned = added(npc({20, 0, 0}));
  unspawned->spawned = false;
  added(npc({30, 0, 0}, "WORLD", 2));
  // The case the world was set in does not count, for players and NPCs.
  auto lower = added(npc({30, 0, 0}, "world"));
  auto lowerPlayer = added(player(1, {40, 0, 0}, "oldworld\\oldworld.zen"));
  refresh();
  StreamerQuery q;
  q.radius = 2500;
  std::vector<NPC*> found;
  std::set<NPC*> got;
  for (const char* world : {"WORLD", "world", "wOrLd"}) {
    q.world = world;
    found = streamer.findNearbyPlayers(q);
    got = std::set<NPC*>(found.begin(), found.end());
    EXPECT_EQ(got, (std::set<NPC*>{p.get(), high.get(), edge.get(), hidden.get(), lower.get()})) << world;
    EXPECT_EQ(found.size(), got.size()) << world;
  }
  q.world = "WORLDS";
  EXPECT_TRUE(streamer.findNearbyPlayers(q).empty());
  for (const char* world : {"oldworld\\oldworld.zen", "OLDWORLD\\OLDWORLD.ZEN"}) {
    q.world = world;
    EXPECT_EQ(streamer.findNearbyPlayers(q), std::vector<NPC*>{lowerPlayer.get()}) << world;
  }
  // Streaming itself keeps comparing the names exactly.
  EXPECT_FALSE(streamer.isVisible(*p, *lower).sameWorld);

  // A huge radius answers at once, from positions a client could send.
  high->position = {std::numeric_limits<float>::quiet_NaN(), 0, 1e30f};
  refresh();
  q.radius = 2000000000;
  q.world = "WORLD";
  const auto started = std::chrono::steady_clock::now();
  found = streamer.findNearbyPlayers(q);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  got = std::set<NPC*>(found.begin(), found.end());
  EXPECT_EQ(got, (std::set<NPC*>{p.get(), edge.get(), outside.get(), hidden.get(), lower.get()}));
}

namespace {

// Counts the updates of each player that the refresh makes.
class CountingStreamer : public Streamer {
 public:
  CountingStreamer() : Streamer(64) {}
  void updateVisibleFor(RemotePlayer& player, Network& network) override {
    ++updates[player.id];
    Streamer::updateVisibleFor(player, network);
  }
  std::map<int32_t, int> updates;
};

}  // namespace

TEST_F(StreamerTest, ASpreadRefreshUpdatesEveryPlayerOnceARoundInEvenShares) {
  // Eight players, a 400 ms round: player i's turn comes i * 50 ms into it.
  CountingStreamer spread;
  std::vector<std::shared_ptr<RemotePlayer>> ps;
  for (uint16_t i = 0; i < kSlots; ++i) {
    ps.push_back(player(i, {i * 10000.0f, 0, 0}));
    spread.add(ps.back());
  }
  auto total = [&] {
    int n = 0;
    for (const auto& [id, count] : spread.updates) n += count;
    return n;
  };
  const uint64_t start = 0xFFFFFF00u;  // the round runs across the 32-bit clock's wrap
  spread.beginRefresh(net, start, 400);
  EXPECT_EQ(spread.updates, (std::map<int32_t, int>{{0, 1}}));
  struct Call {
    int64_t at;   // ms into the round; before it: a now read before the round began
    int updated;  // updates so far
  };
  for (const Call c : {Call{-2, 1}, Call{0, 1}, Call{49, 1}, Call{50, 2}, Call{120, 3}, Call{349, 7}, Call{350, 8},
                       Call{399, 8}, Call{5000, 8}}) {
    spread.continueRefresh(net, start + static_cast<uint64_t>(c.at));
    EXPECT_EQ(total(), c.updated) << c.at;
  }
  for (const auto& p : ps) EXPECT_EQ(spread.updates[p->id], 1) << p->id;

  // A round that is not through when the next begins is finished first:
  // still one update per player and round.
  spread.updates.clear();
  spread.beginRefresh(net, 1000, 400);
  spread.continueRefresh(net, 1100);  // players 0, 1, 2
  EXPECT_EQ(total(), 3);
  // A player that leaves is skipped; one that comes has its turn when the
  // round ends (and again in the next).
  spread.remove(*ps[5], net, false);
  spread.remove(*ps[kSlots - 1], net, false);
  CharacterManager::instance().remove(kSlots - 1);
  auto late = player(kSlots - 1, {90000, 0, 0});
  ASSERT_TRUE(late);
  spread.add(late);
  spread.beginRefresh(net, 1400, 400);
  std::map<int32_t, int> expected{{0, 2}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {6, 1}, {late->id, 1}};
  EXPECT_EQ(spread.updates, expected);
  spread.continueRefresh(net, 1800);
  for (int32_t id : {1, 2, 3, 4, 6, late->id}) expected[id] = 2;
  EXPECT_EQ(spread.updates, expected);
  EXPECT_EQ(spread.refreshPending(), 0u);
}

// A player's first update spawns all it sees at once. Six players that come
// during a round do not all have it in the one call that ends the round (a
// tick of 10 ms and more with hundreds joining): at most
// kFirstUpdatesPerCall a call, the rest in the calls after, first in the
// next round when it begins meanwhile.
TEST_F(StreamerTest, FirstUpdatesOfPlayersThatCameDuringARoundAreBoundedPerCall) {
  static_assert(Streamer::kFirstUpdatesPerCall == 4);
  std::vector<std::shared_ptr<RemotePlayer>> ps;
  for (uint16_t i = 0; i < kSlots; ++i) ps.push_back(player(i, {i * 10000.0f, 0, 0}));
  for (const bool nextRound : {false, true}) {
    SCOPED_TRACE(nextRound ? "the next round begins" : "the round's span ends");
    CountingStreamer spread;
    spread.add(ps[0]);
    spread.add(ps[1]);
    spread.beginRefresh(net, 0, 400);
    spread.continueRefresh(net, 400);
    ASSERT_EQ(spread.updates, (std::map<int32_t, int>{{0, 1}, {1, 1}}));
    spread.updates.clear();
    spread.beginRefresh(net, 1000, 400);  // player 0; player 1 at 1200
    for (uint16_t i = 2; i < kSlots; ++i) spread.add(ps[i]);
    if (nextRound)
      spread.beginRefresh(net, 1400, 400);
    else
      spread.continueRefresh(net, 1400);
    EXPECT_EQ(spread.updates, (std::map<int32_t, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}}));
    spread.continueRefresh(net, 1401);
    EXPECT_EQ(spread.updates,
              (std::map<int32_t, int>{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}}));
    // A script's refresh is not bounded: every player at once.
    for (uint16_t i = 2; i < kSlots; ++i) {
      spread.remove(*ps[i], net, false);
      spread.add(ps[i]);
    }
    spread.updates.clear();
    spread.refresh(net);
    EXPECT_EQ(spread.updates.size(), size_t{kSlots});
    for (const auto& p : ps) spread.remove(*p, net, false);
  }
}

// A script's refresh from an event of a round's update begins a new round
// while the old one is still walked. When players have left meanwhile the
// new round is shorter: the walk of the old one ends with it, and players
// that came back in the same handler wait for the next round.
TEST_F(StreamerTest, AScriptRefreshThatShortensTheRoundEndsTheRoundUnderWay) {
  CountingStreamer spread;
  worldServices().streamer = &spread;
  std::vector<std::shared_ptr<RemotePlayer>> ps;
  for (uint16_t i = 0; i < kSlots; ++i) {
    ps.push_back(player(i, {i * 10000.0f, 0, 0}));
    spread.add(ps.back());
  }
  auto n = npc({100, 0, 0});  // player 0 starts to see it: an event
  spread.add(n);
  bool once = false;
  events.onSpawn = [&](int32_t viewer, int32_t) {
    if (once || viewer != 0) return false;
    once = true;
    for (uint16_t i = 5; i < kSlots; ++i) spread.remove(*ps[i], net, false);
    spread.refresh(net);
    for (uint16_t i = 5; i < kSlots; ++i) spread.add(ps[i]);
    return false;
  };
  spread.refresh(net);
  ASSERT_TRUE(once);
  // Player 0 twice (its own turn and the new round's), 1 to 4 in both rounds.
  EXPECT_EQ(spread.updates, (std::map<int32_t, int>{{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}}));
  EXPECT_EQ(spread.refreshPending(), 0u);
  spread.refresh(net);
  for (uint16_t i = 5; i < kSlots; ++i) EXPECT_EQ(spread.updates[i], 1) << i;
}

// The passes look again at what they hold only when the world's generation
// moved: every change of who sees whom and of what decides it moves it, a
// refresh that changes nothing does not.
TEST_F(StreamerTest, EveryChangeThePassesDependOnAdvancesTheWorldGeneration) {
  auto viewer = added(player(0));
  std::shared_ptr<RemoteNPC> n;
  struct Step {
    const char* what;
    std::function<void()> run;
    bool advances;
  };
  const Step steps[] = {
      {"an NPC made", [&] { n = npc({100, 0, 0}); }, true},
      {"put into the streamer", [&] { streamer.add(n); }, true},
      {"a refresh that spawns it for the player", [&] { refresh(); }, true},
      {"a refresh that changes nothing", [&] { refresh(); }, false},
      {"moved away", [&] { n->setPosition({100000, 0, 0}); }, true},
      {"a refresh that unstreams it", [&] { refresh(); }, true},
      {"moved back", [&] { n->setPosition({100, 0, 0}); }, true},
      {"hidden", [&] { n->setInvisible(true); }, true},
      {"sent to another virtual world", [&] { n->setVirtualWorld(1); }, true},
      {"sent to another world", [&] { n->setWorld("OTHER"); }, true},
      {"unspawned", [&] { n->markUnspawned(); }, true},
      {"spawned", [&] { n->markSpawned(); }, true},
      {"taken out of the streamer", [&] { streamer.remove(*n, net, false); }, true},
      {"removed", [&] { CharacterManager::instance().remove(n->id); }, true},
  };
  for (const Step& step : steps) {
    const uint64_t before = WorldGeneration::now();
    step.run();
    EXPECT_EQ(WorldGeneration::changedSince(before), step.advances) << step.what;
  }
  EXPECT_TRUE(viewer->visibleList.empty());
}
