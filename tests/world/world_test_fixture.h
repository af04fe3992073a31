/*
 * Gives each world test fresh global state and a way to watch it. SetUp builds the network's
 * thread state on a recording transport and resets the CharacterManager singleton. It points
 * worldServices at the network and fakeClock, installs an EventLog as the world events, and
 * reseeds the Daedalus registry with the default hero. TearDown puts the globals back to empty so
 * no test sees another's players, services or events. A test queues network commands, calls drain
 * to run them and reads the packets sent; join adds a player and connects the peer for its slot.
 * EventLog turns each callback into one text line.
 */
#pragma once
// The world under test: a character manager sized to 8 player slots, a
// network that is never started (its commands run by hand on a recording
// transport), a fake clock and a recorder of the script events whose
// handlers a test may set, as a script would.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../network/network_test_transport.h"
#include "../network/packets_test_util.h"
#include "network/network.h"
#include "world/character_manager.h"
#include "world/daedalus_registry.h"
#include "world/world_events.h"
#include "world/world_services.h"

namespace worldtest {

// Inline, so every file including this header shares one fakeNow; SetUp sets it to 1000 and a test
// moves time by changing it.
inline uint64_t fakeNow = 0;
inline uint64_t fakeClock() { return fakeNow; }

// Every raised event as one line "name(arg, ...)"; `handler` then runs with
// the event's name. `cancelSpawns` answers onPlayerSpawnForPlayer.
class EventLog : public WorldEvents {
 public:
  // The line is appended before handler runs, so inside the handler seen.back() is the event that
  // called it.
  std::vector<std::string> seen;
  std::function<void(const std::string& name)> handler;
  // Only onPlayerSpawnForPlayer returns this; every other callback returns false.
  bool cancelSpawns = false;

  bool onPlayerChangeFocus(int32_t id, int32_t o, int32_t n) override { return raise("onPlayerChangeFocus", id, o, n); }
  bool onPlayerChangeColor(int32_t id, uint8_t r, uint8_t g, uint8_t b) override {
    return raise("onPlayerChangeColor", id, r, g, b);
  }
  bool onPlayerChangeHealth(int32_t id, int32_t o, int32_t n) override { return raise("onPlayerChangeHealth", id, o, n); }
  bool onPlayerChangeMaxHealth(int32_t id, int32_t o, int32_t n) override {
    return raise("onPlayerChangeMaxHealth", id, o, n);
  }
  bool onPlayerChangeMana(int32_t id, int32_t o, int32_t n) override { return raise("onPlayerChangeMana", id, o, n); }
  bool onPlayerChangeMaxMana(int32_t id, int32_t o, int32_t n) override {
    return raise("onPlayerChangeMaxMana", id, o, n);
  }
  bool onPlayerChangeWeaponMode(int32_t id, int32_t o, int32_t n) override {
    return raise("onPlayerChangeWeaponMode", id, o, n);
  }
  bool onPlayerDead(int32_t id, int32_t killer) override { return raise("onPlayerDead", id, killer); }
  bool onPlayerRespawn(int32_t id) override { return raise("onPlayerRespawn", id); }
  bool onPlayerEquipArmor(int32_t id, const jvx::DaedalusItem* i) override { return raise("onPlayerEquipArmor", id, item(i)); }
  bool onPlayerEquipMeleeWeapon(int32_t id, const jvx::DaedalusItem* i) override {
    return raise("onPlayerEquipMeleeWeapon", id, item(i));
  }
  bool onPlayerEquipRangedWeapon(int32_t id, const jvx::DaedalusItem* i) override {
    return raise("onPlayerEquipRangedWeapon", id, item(i));
  }
  bool onPlayerEquipShield(int32_t id, const jvx::DaedalusItem* i) override {
    return raise("onPlayerEquipShield", id, item(i));
  }
  bool onPlayerEquipHelmet(int32_t id, const jvx::DaedalusItem* i) override {
    return raise("onPlayerEquipHelmet", id, item(i));
  }
  bool onPlayerEquipAmulet(int32_t id, const jvx::DaedalusItem* i) override {
    return raise("onPlayerEquipAmulet", id, item(i));
  }
  bool onPlayerEquipRing(int32_t id, int32_t hand, const jvx::DaedalusItem* i) override {
    return raise("onPlayerEquipRing", id, hand, item(i));
  }
  bool onPlayerEquipBelt(int32_t id, const jvx::DaedalusItem* i) override { return raise("onPlayerEquipBelt", id, item(i)); }
  bool onPlayerEquipSpell(int32_t id, int32_t slot, const jvx::DaedalusItem* i) override {
    return raise("onPlayerEquipSpell", id, slot, item(i));
  }
  bool onPlayerEquipHandItem(int32_t id, int32_t hand, const jvx::DaedalusItem* i) override {
    return raise("onPlayerEquipHandItem", id, hand, item(i));
  }
  bool onPlayerSpellSetup(int32_t id, const jvx::DaedalusItem* i) override { return raise("onPlayerSpellSetup", id, item(i)); }
  bool onPlayerToggleFaceAni(int32_t id, const char* name, bool on) override {
    // A null name is recorded as the text null and the flag as 1 or 0, e.g.
    // "onPlayerToggleFaceAni(3,null,1)".
    return raise("onPlayerToggleFaceAni", id, std::string(name ? name : "null"), on ? 1 : 0);
  }
  // As the script host does, a hold makes what a player's join and leave
  // record (their lines, and room for them in `seen`), so that recording
  // them needs no memory.
  void holdPlayerEvents(int32_t id) override {
    HeldLines lines{line("onPlayerJoin", id), {}};
    // One prebuilt leave line per reason 0 to 2, e.g. "onPlayerDisconnect(5,2)" for reason 2.
    for (int32_t reason = 0; reason < 3; ++reason) lines.leave[reason] = line("onPlayerDisconnect", id, reason);
    // Dropping an earlier hold first keeps promised_ from counting two sets of lines when the same
    // id is held twice.
    releasePlayerEvents(id);
    // Room is kept before promised_ grows, so needed counts the existing promises plus these two.
    keepRoom(2);
    held_.insert_or_assign(id, std::move(lines));
    promised_ += 2;
  }
  void releasePlayerEvents(int32_t id) noexcept override {
    const auto it = held_.find(id);
    if (it == held_.end()) return;
    // A player that already joined has used its join line; only its one leave line is still
    // promised.
    promised_ -= it->second.joined ? 1 : 2;
    held_.erase(it);
  }
  bool onPlayerJoin(int32_t id) override {
    const auto it = held_.find(id);
    // Without a hold, or on a second join after the held line was used, the event goes through
    // raise like any other.
    if (it == held_.end() || it->second.joined) return raise("onPlayerJoin", id);
    // The held string is moved in and room for it was kept, so this push needs no allocation.
    seen.push_back(std::move(it->second.join));
    it->second.joined = true;
    --promised_;
    if (handler) handler("onPlayerJoin");
    return false;
  }
  bool onPlayerDisconnect(int32_t id, int32_t reason) override {
    const auto it = held_.find(id);
    // Reasons outside 0 to 2 have no prebuilt line and are recorded by raise.
    if (it == held_.end() || reason < 0 || reason > 2) return raise("onPlayerDisconnect", id, reason);
    seen.push_back(std::move(it->second.leave[reason]));
    // Releasing after the push drops this id's whole promise: 1 if it joined, else 2, the unused
    // join line included.
    releasePlayerEvents(id);
    if (handler) handler("onPlayerDisconnect");
    return false;
  }
  bool onPlayerUseCheat(int32_t id, int32_t type) override { return raise("onPlayerUseCheat", id, type); }
  bool onNpcActionSent(int32_t npc, int32_t type, int32_t action) override {
    return raise("onNpcActionSent", npc, type, action);
  }
  bool onNpcActionFinished(int32_t npc, int32_t type, int32_t action, bool success) override {
    return raise("onNpcActionFinished", npc, type, action, success ? 1 : 0);
  }
  bool onNpcChangeHostPlayer(int32_t npc, int32_t newHost, int32_t oldHost) override {
    return raise("onNpcChangeHostPlayer", npc, newHost, oldHost);
  }
  bool onPlayerSpawnForPlayer(int32_t viewer, int32_t id) override {
    raise("onPlayerSpawnForPlayer", viewer, id);
    return cancelSpawns;
  }
  bool onPlayerUnspawnForPlayer(int32_t viewer, int32_t id) override {
    return raise("onPlayerUnspawnForPlayer", viewer, id);
  }

 private:
  struct HeldLines {
    std::string join;
    std::string leave[3];  // by reason
    bool joined = false;
  };
  std::map<int32_t, HeldLines> held_;
  size_t promised_ = 0;  // held lines not yet in `seen`, which keeps room for them

  static std::string item(const jvx::DaedalusItem* i) { return i ? i->name : "null"; }
  // Strings pass through as they are; numbers go to the template overload through std::to_string.
  static std::string text(const std::string& s) { return s; }
  template <class T>
  static std::string text(const T& v) { return std::to_string(v); }
  // Room in `seen` for `more` lines beyond those promised.
  void keepRoom(size_t more) {
    // E.g. 3 lines seen, 2 promised, 1 more: needed is 6; with capacity 4 it reserves max(6, 8) =
    // 8, so growth stays doubling.
    const size_t needed = seen.size() + promised_ + more;
    if (seen.capacity() < needed) seen.reserve(std::max(needed, 2 * seen.capacity()));
  }
  template <class... Args>
  static std::string line(const char* name, const Args&... args) {
    std::string line = std::string(name) + "(";
    bool first = true;
    ((line += (first ? "" : ","), line += text(args), first = false), ...);
    return line + ")";
  }
  template <class... Args>
  bool raise(const char* name, const Args&... args) {
    // The line is built first, then room is kept for it on top of the promised lines, so a later
    // held join or leave still fits.
    std::string made = line(name, args...);
    keepRoom(1);
    seen.push_back(std::move(made));
    // The handler gets only the name and runs after recording; an event it raises is appended
    // after this one.
    if (handler) handler(name);
    return false;
  }
};

inline CharacterManager& manager() { return CharacterManager::instance(); }

// Clearing before init lets the slot count change between tests; freeNpcIds is cleared as its own
// step.
inline void resetManager(uint32_t slots) {
  manager().clear();
  manager().freeNpcIds.clear();
  manager().init(slots);
}

class WorldTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kSlots = 8;

  void SetUp() override {
    nettest::makeState(net.threadState(), transport, kSlots);
    // Set by hand, since the network is never started.
    net.threadState().running = true;
    resetManager(kSlots);
    net.setCharacterDirectory(&manager());
    // Starts from default services, then only the network and clock are filled in.
    worldServices() = WorldServices{};
    worldServices().network = &net;
    worldServices().clock = &fakeClock;
    fakeNow = 1000;
    setWorldEvents(&events);
    DaedalusRegistry::clear();
    DaedalusRegistry::addDefaultHeroIfMissing();
    // The hero every join passes to createPlayer.
    hero = DaedalusRegistry::findNpc("PC_HERO");
  }

  void TearDown() override {
    // Uninstalled first so no global pointer is left at this fixture's EventLog once the fixture
    // goes away.
    setWorldEvents(nullptr);
    worldServices() = WorldServices{};
    resetManager(0);
    DaedalusRegistry::clear();
  }

  // Runs the queued commands; what they sent, in order.
  std::vector<nettest::Sent> drain() {
    // Cleared first so the result holds only what this run sent.
    transport.sent.clear();
    net.runCommands();
    return transport.sent;
  }

  std::shared_ptr<RemotePlayer> join(uint16_t slot, const std::string& name = "") {
    auto player = manager().createPlayer(nettest::slotAddress(slot), hero);
    // createPlayer can return null; the name is only set on a player it made.
    if (player) player->name = name;
    // Only slots inside the thread state's peer list get a connected peer; a player is still asked
    // for beyond it.
    if (slot < net.threadState().peers.size()) net.threadState().peers[slot].connect(nettest::slotAddress(slot));
    return player;
  }

  Network net;
  nettest::RecordingTransport transport;
  EventLog events;
  jvx::DaedalusNPC* hero = nullptr;
};

}  // namespace worldtest
