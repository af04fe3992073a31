// Script handlers, and script actions written for a new viewer, run inside
// the streamer's passes and may destroy, create, move, spawn, unspawn,
// respawn or send characters to another world, as game modes do. Whatever they do, nothing crashes, the server's sets stay
// symmetric, the network thread relays exactly to the viewers, and every
// client's picture (rebuilt from the packets it was sent) matches what the
// server thinks it sees: no ghosts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "network/packets/character_packets.h"
#include "network/packets/npc_packets.h"
#include "network/packets/player_state_packets.h"
#include "streamer_world_fixture.h"
#include "world/npc_lifecycle.h"

using namespace worldtest;

namespace {

class ChaosEvents : public RecordingEvents {
 public:
  bool onPlayerRespawn(int32_t id) override {
    if (onRespawn) onRespawn(id);
    return false;
  }
  std::function<void(int32_t)> onRespawn;
};

// An action whose serialisation runs script code, as a script action's
// onSerialize does: the NPC's pending actions are written when a player
// starts to see it, inside the streamer's add pass.
class ScriptedAction : public INPCAction {
 public:
  explicit ScriptedAction(std::function<void()> onSerialize) : onSerialize_(std::move(onSerialize)) {}
  uint16_t getType() const override { return kNpcFirstScriptAction; }
  void onFinished(NPC&, bool) override {}
  void serialize(PacketNPCActions& packet) const override {
    if (onSerialize_) onSerialize_();
    NetStream body;
    body.writeU8(1);
    packet.addScriptAction(getType(), body);
  }

 private:
  std::function<void()> onSerialize_;
};

class StreamerReentrancyTest : public StreamerWorld {
 protected:
  void SetUp() override {
    StreamerWorld::SetUp();
    setWorldEvents(&chaos);
    CharacterManager::instance().init(kPlayers);
    net.threadState().slotCount = kPlayers;
    net.threadState().peers.resize(256);
    for (int32_t i = 0; i < 256; ++i) {
      auto& peer = net.threadState().peers[i];
      peer = NetPeerState(i);
      peer.connected = peer.spawned = true;
    }
    hero.name = "PC_HERO";
  }

  static constexpr uint32_t kPlayers = 12;

  zVEC3 somewhere() {
    std::uniform_real_distribution<float> d(-4000.0f, 4000.0f);
    return zVEC3(d(rng), 0.0f, d(rng));
  }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

  // As a script moves it (and the player's client its camera).
  void place(NPC& c, const zVEC3& at) {
    c.setPosition(at);
    if (c.kind() == CharacterKind::kPlayer) static_cast<RemotePlayer&>(c).cameraPosition = at;
  }

  std::shared_ptr<NPC> anyCharacter() {
    auto& slots = CharacterManager::instance().slots;
    std::vector<std::shared_ptr<NPC>> held;
    for (auto& c : slots)
      if (c) held.push_back(c);
    return held.empty() ? nullptr : held[pick(static_cast<int>(held.size()))];
  }
  std::shared_ptr<RemotePlayer> anyPlayer() {
    auto& players = CharacterManager::instance().players;
    return players.empty() ? nullptr : players[pick(static_cast<int>(players.size()))];
  }

  // As the disconnect handler does.
  void disconnect(const std::shared_ptr<RemotePlayer>& p) {
    streamer.remove(*p, net, false);
    p->sendDestroy();
    gone.insert(p->id);
    CharacterManager::instance().remove(p->id);
  }

  // As a script creates one.
  std::shared_ptr<RemoteNPC> spawnedNpc(const zVEC3& at) {
    auto n = createServerNpc(&hero, "N", "WORLD");
    place(*n, at);
    spawn(*n);
    return n;
  }

  // Pending script actions for the NPC, replayed to each new viewer.
  void giveActions(RemoteNPC& n) {
    for (int i = pick(3); i >= 0; --i)
      n.actions.push(std::make_shared<ScriptedAction>([this] {
        if (scriptsBusy) handler();
      }));
    n.actions.flush();
  }

  // One thing a game mode might do from inside a handler.
  void act() {
    switch (pick(11)) {
      case 0:
        // As scripts do: the NPC's id is soon taken by a new one.
        if (auto c = anyCharacter(); c && c->kind() == CharacterKind::kNpc) destroyServerNpc(c->id);
        break;
      case 1:
        if (CharacterManager::instance().npcs.size() < 40) {
          giveActions(*spawnedNpc(somewhere()));
        }
        break;
      case 2:
      case 3:
        if (auto c = anyCharacter()) place(*c, somewhere());
        break;
      case 4:
        if (auto c = anyCharacter(); c && c->spawned) {
          unspawn(*c);
          if (pick(2) == 0) spawn(*c);  // at once, before its viewers' next update
        } else if (c) {
          spawn(*c);
        }
        break;
      case 5:
        if (auto p = anyPlayer()) {
          // The client loads the new world and forgets every character;
          // what the world change's handlers send it is of the new world.
          replay(drain());
          clients[p->id].clear();
          p->setWorld(pick(3) == 0 ? "OTHER" : "WORLD");
          // It enters that world, unless a handler let it go.
          if (CharacterManager::instance().get(p->id) == p) streamer.add(p);
        }
        break;
      case 6:
        if (auto p = anyPlayer(); p && CharacterManager::instance().players.size() > 4) disconnect(p);
        break;
      case 7:
        if (auto c = anyCharacter()) c->respawn();
        break;
      case 8:
        if (auto c = anyCharacter()) c->setInvisible(!c->invisible);
        break;
      case 9:
        if (auto c = anyCharacter()) c->setVirtualWorld(pick(4) == 0 ? 1 : 0);
        break;
      case 10:
        if (auto c = anyCharacter(); c && c->kind() == CharacterKind::kNpc) giveActions(static_cast<RemoteNPC&>(*c));
        break;
    }
  }

  void handler() {
    if (depth >= 3 || pick(3) != 0) return;
    ++depth;
    act();
    if (pick(2) == 0) act();
    --depth;
  }

  // Replays what each client was sent.
  void replay(const std::vector<nettest::Sent>& sent) {
    for (const auto& s : sent) {
      const int32_t slot = s.to.systemIndex;
      if (gone.contains(slot)) continue;
      std::set<int32_t>& known = clients[slot];
      switch (s.bytes[0]) {
        case packets::kPlayerSpawn: {
          const int32_t id = decode<PacketPlayerSpawn>(s).head.characterId;
          EXPECT_TRUE(known.insert(id).second) << "second spawn of " << id << " for " << slot;
          break;
        }
        case packets::kNPCSpawn: {
          const int32_t id = decode<PacketNPCSpawn>(s).head.characterId;
          EXPECT_TRUE(known.insert(id).second) << "second spawn of " << id << " for " << slot;
          break;
        }
        case packets::kCharacterUnstream: {
          const int32_t id = decode<PacketCharacterUnstream>(s).characterId;
          EXPECT_EQ(known.erase(id), 1u) << "unstream of unknown " << id << " for " << slot;
          break;
        }
        case packets::kCharacterDestroy:
          known.erase(decode<PacketCharacterDestroy>(s).characterId);
          break;
        case packets::kNPCActions: {
          const int32_t id = decode<PacketNPCActions>(s).npcId;
          EXPECT_TRUE(known.contains(id)) << "actions of unknown " << id << " for " << slot;
          break;
        }
        default:
          break;
      }
    }
  }

  void checkConsistent(const char* when) {
    SCOPED_TRACE(when);
    CharacterManager& manager = CharacterManager::instance();
    for (const auto& c : manager.slots) {
      if (!c) continue;
      for (const int32_t viewer : c->getVisibleTo()) {
        auto p = manager.getPlayer(viewer);
        ASSERT_TRUE(p) << viewer << " sees " << c->id << " but is gone";
        EXPECT_TRUE(p->visibleList.contains(c->id));
      }
      std::vector<int32_t> relay = relays(c->id), seen(c->getVisibleTo().begin(), c->getVisibleTo().end());
      std::sort(relay.begin(), relay.end());
      std::sort(seen.begin(), seen.end());
      // An unspawn empties the relays on the network thread at once, while
      // the viewers lose the character at their next update.
      if (c->spawned) {
        EXPECT_EQ(relay, seen) << "relays of " << c->id;
      } else {
        EXPECT_TRUE(relay.empty()) << "relays of the unspawned " << c->id;
      }
    }
    for (const auto& p : manager.players) {
      for (const int32_t id : p->visibleList) {
        auto c = manager.get(id);
        ASSERT_TRUE(c) << p->id << " sees the gone " << id;
        EXPECT_TRUE(c->getVisibleTo().contains(p->id));
        EXPECT_TRUE(streamer.contains(*c));
      }
      const std::set<int32_t> server(p->visibleList.begin(), p->visibleList.end());
      EXPECT_EQ(clients[p->id], server) << "client " << p->id;
    }
  }

  void writtenOnce(RemoteNPC& n, std::function<void()> onSerialize) {
    n.actions.push(std::make_shared<ScriptedAction>([this, once = std::move(onSerialize)]() mutable {
      if (!once) return;
      auto run = std::move(once);
      once = nullptr;
      run();
    }));
    n.actions.flush();
  }
  void settle() {
    for (int refresh = 0; refresh < 2; ++refresh) {
      streamer.refresh(net);
      replay(drain());
      checkConsistent("after a refresh");
    }
  }

  std::mt19937 rng{20261214};
  ChaosEvents chaos;
  bool scriptsBusy = false;  // whether script actions change the world
  int depth = 0;
  std::map<int32_t, std::set<int32_t>> clients;
  std::set<int32_t> gone;
};

}  // namespace

TEST_F(StreamerReentrancyTest, HandlersThatChangeTheWorldLeaveNoGhosts) {
  for (uint16_t slot = 0; slot < kPlayers; ++slot) {
    auto p = player(slot);
    place(*p, somewhere());
    streamer.add(p);
  }
  for (int i = 0; i < 20; ++i) {
    auto n = npc(somewhere());
    giveActions(*n);
    streamer.add(n);
  }

  chaos.onSpawn = [this](int32_t, int32_t) {
    handler();
    return pick(8) == 0;  // now and then a script refuses a spawn
  };
  chaos.onUnspawn = [this](int32_t, int32_t) { handler(); };
  chaos.onRespawn = [this](int32_t id) {
    if (auto c = CharacterManager::instance().get(id); c && pick(2) == 0) spawn(*c);
    handler();
  };
  scriptsBusy = true;

  for (int round = 0; round < 150; ++round) {
    for (int i = 0; i < 3; ++i) act();
    streamer.refresh(net);
    replay(drain());
    checkConsistent("after a refresh with busy handlers");
    if (HasFailure()) return;
  }

  // Quiet handlers: the views settle on exactly what is visible.
  chaos.onSpawn = nullptr;
  chaos.onUnspawn = nullptr;
  chaos.onRespawn = nullptr;
  scriptsBusy = false;
  streamer.refresh(net);
  replay(drain());
  checkConsistent("after a quiet refresh");
  for (const auto& p : streamer.players)
    for (const auto& c : streamer.characters)
      if (c != p)
        EXPECT_EQ(p->visibleList.contains(c->id), p->spawned && streamer.isVisible(*p, *c).visible)
            << p->id << " and " << c->id;
}

// One NPC next to one player, with a pending script action that does
// `onSerialize` (once) when it is written for the player, in the refresh that
// makes the player see the NPC. Two refreshes later the picture is whole.
TEST_F(StreamerReentrancyTest, AScriptActionWrittenForANewViewerDestroysAndRecreatesItsNpc) {
  auto p = player(0);
  streamer.add(p);
  auto n = spawnedNpc({100, 0, 0});
  const int32_t id = n->id;
  writtenOnce(*n, [&] {
    destroyServerNpc(id);
    ASSERT_EQ(spawnedNpc({200, 0, 0})->id, id);  // the id is taken again at once
  });
  n.reset();
  settle();
  auto now = CharacterManager::instance().get(id);
  ASSERT_TRUE(now);
  EXPECT_TRUE(p->visibleList.contains(id));
  EXPECT_TRUE(now->getVisibleTo().contains(p->id));
}

TEST_F(StreamerReentrancyTest, AScriptActionWrittenForANewViewerSendsTheViewerAway) {
  auto p = player(0);
  streamer.add(p);
  auto n = spawnedNpc({100, 0, 0});
  writtenOnce(*n, [&] {
    replay(drain());
    clients[p->id].clear();  // the client loads the new world
    p->setWorld("OTHER");
    streamer.add(p);
  });
  settle();
  EXPECT_FALSE(p->visibleList.contains(n->id));
  EXPECT_FALSE(n->getVisibleTo().contains(p->id));
}

// Whatever takes the pair apart, done by a handler of the spawn event or by
// a script action written for the new viewer, leaves the NPC unspawned for
// that viewer: nothing is sent, both sets and the relay stay empty.
TEST_F(StreamerReentrancyTest, ChangesThatTakeThePairApartDuringTheSpawnLeaveItUnspawned) {
  struct Change {
    const char* what;
    std::function<void(RemotePlayer& viewer, RemoteNPC& npc)> apply;
  };
  const Change changes[] = {
      {"moves the NPC away", [](RemotePlayer&, RemoteNPC& n) { n.setPosition({100000, 0, 0}); }},
      {"hides the NPC", [](RemotePlayer&, RemoteNPC& n) { n.setInvisible(true); }},
      {"sends the NPC to another virtual world", [](RemotePlayer&, RemoteNPC& n) { n.setVirtualWorld(1); }},
      {"sends the NPC to another world", [](RemotePlayer&, RemoteNPC& n) { n.setWorld("OTHER"); }},
      {"unspawns the NPC", [](RemotePlayer&, RemoteNPC& n) { unspawn(n); }},
      {"takes the NPC out of the streamer", [this](RemotePlayer&, RemoteNPC& n) { streamer.remove(n, net, false); }},
      {"destroys the NPC", [](RemotePlayer&, RemoteNPC& n) { destroyServerNpc(n.id); }},
      {"unspawns the viewer", [](RemotePlayer& p, RemoteNPC&) { unspawn(p); }},
      {"sends the viewer to another virtual world", [](RemotePlayer& p, RemoteNPC&) { p.setVirtualWorld(1); }},
      {"sends the viewer to another world", [](RemotePlayer& p, RemoteNPC&) { p.setWorld("OTHER"); }},
  };
  for (const bool inAction : {false, true}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(change.what) + (inAction ? " in a script action" : " in the spawn event"));
      TearDown();
      SetUp();
      for (const auto& c : std::vector(streamer.characters)) streamer.remove(*c, net, false);
      auto p = player(0);
      streamer.add(p);
      auto n = spawnedNpc({100, 0, 0});
      bool done = false;
      auto once = [&] {
        if (done) return;
        done = true;
        change.apply(*p, *n);
      };
      if (inAction) writtenOnce(*n, once);
      chaos.onSpawn = [&](int32_t, int32_t) {
        if (!inAction) once();
        return false;
      };
      drain();
      streamer.refresh(net);
      const auto sent = drain();
      EXPECT_TRUE(done);
      for (const auto& s : sent) EXPECT_NE(s.bytes[0], packets::kNPCSpawn);
      EXPECT_FALSE(p->visibleList.contains(n->id));
      EXPECT_FALSE(n->getVisibleTo().contains(p->id));
      EXPECT_TRUE(relays(n->id).empty());
      chaos.onSpawn = nullptr;
    }
  }
}
