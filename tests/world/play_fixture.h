/*
 * Sets up the play-handler tests. PlayEvents overrides each play event so it appends one formatted
 * line to log and returns what answer says for that event's name. onDamage and onPacketStream get
 * to read or change the event's argument before the line is logged. PlayWorld plugs PlayEvents
 * into the world, fills the Daedalus registry afresh in SetUp and empties it again in TearDown.
 * Its receive helpers feed bytes through the registry the way the network step does, and packetsTo
 * picks the sent packets for one slot and id.
 */
#pragma once
// The world of the play-handler tests: the streamer world with every client
// packet handler registered, items in the Daedalus registry, and a recorder
// of the play events whose answers (cancel, or any change a script would
// make) a test may set.
#include <functional>
#include <string>
#include <vector>

#include "../network/packets_test_util.h"
#include "network/net_stream.h"
#include "world/character_hit_handler.h"
#include "world/chat_handlers.h"
#include "world/damage_description.h"
#include "world/daedalus_registry.h"
#include "world/item_ground_handlers.h"
#include "world/player_handlers.h"
#include "streamer_world_fixture.h"

namespace worldtest {

// Records each play event as a line and lets the test decide per event name whether it is
// cancelled, by returning answer's result.
class PlayEvents : public RecordingEvents {
 public:
  // Every event as "name(arg,...)"; `answer` runs with the event's name and
  // decides whether it is cancelled.
  std::vector<std::string> log;
  // When unset, every event returns false, so nothing is cancelled.
  std::function<bool(const std::string&)> answer;
  // onPlayerDamage's record, for the test to read or change.
  std::function<void(DamageDescription&)> onDamage;
  // Gets the packet pointer by reference, so it can replace or reset the stream. The log line then
  // shows the stream's bitsUsed, or 0 if the pointer was left null.
  std::function<void(std::unique_ptr<NetStream>&)> onPacketStream;

  bool onPlayerChangeHealth(int32_t id, int32_t o, int32_t n) override { return raise("health", id, o, n); }
  bool onPlayerChangeMana(int32_t id, int32_t o, int32_t n) override { return raise("mana", id, o, n); }
  bool onPlayerChangeWeaponMode(int32_t id, int32_t o, int32_t n) override { return raise("weaponMode", id, o, n); }
  bool onPlayerChangeFocus(int32_t id, int32_t o, int32_t n) override { return raise("focus", id, o, n); }
  bool onPlayerDead(int32_t id, int32_t killer) override { return raise("dead", id, killer); }
  // Items are logged by name, and a null item is logged as "null".
  bool onPlayerEquipArmor(int32_t id, const jvx::DaedalusItem* i) override { return raise("armor", id, name(i)); }
  bool onPlayerEquipMeleeWeapon(int32_t id, const jvx::DaedalusItem* i) override {
    return raise("melee", id, name(i));
  }
  bool onPlayerEquipHandItem(int32_t id, int32_t hand, const jvx::DaedalusItem* i) override {
    return raise("hand", id, hand, name(i));
  }
  bool onPlayerSpellSetup(int32_t id, const jvx::DaedalusItem* i) override { return raise("spellSetup", id, name(i)); }
  bool onPlayerDamage(int32_t target, int32_t attacker, DamageDescription& d) override {
    if (onDamage) onDamage(d);
    return raise("damage", target, attacker, d.damage, d.item_instance);
  }
  bool onPlayerMessage(int32_t id, const std::string& text) override { return raise("message", id, text); }
  bool onPlayerCommand(int32_t id, const std::string& c, const std::string& p) override {
    return raise("command", id, c, p);
  }
  bool onPlayerDropItem(int32_t id, const std::shared_ptr<CItemGround>& item) override {
    // Ground items are logged by their id(), so tests can compare against the ids they created.
    return raise("drop", id, item->id());
  }
  bool onPlayerTakeItem(int32_t id, const std::shared_ptr<CItemGround>& item) override {
    return raise("take", id, item->id());
  }
  bool onPlayerShoot(int32_t id, const jvx::DaedalusItem* munition) override { return raise("shoot", id, name(munition)); }
  bool onPlayerChangeWorld(int32_t id, const std::string& w, const std::string& s) override {
    return raise("changeWorld", id, w, s);
  }
  bool onPlayerEnterWorld(int32_t id, const std::string& w) override { return raise("enterWorld", id, w); }
  bool onPlayerSpellCast(int32_t id, const jvx::DaedalusItem* spell, uint32_t value) override {
    return raise("spellCast", id, name(spell), value);
  }
  bool onPlayerMobInteract(int32_t id, int32_t from, int32_t to) override { return raise("mob", id, from, to); }
  bool onPlayerTeleport(int32_t id, const std::string& target) override { return raise("teleport", id, target); }
  bool onPacket(int32_t id, std::unique_ptr<NetStream>& packet) override {
    if (onPacketStream) onPacketStream(packet);
    return raise("packet", id, packet ? packet->bitsUsed() : 0);
  }

 private:
  // Turns a null item into the text "null" so events with no item can still be logged.
  static std::string name(const jvx::DaedalusItem* i) { return i ? i->name : "null"; }
  // Strings are logged as they are. The template covers the numeric arguments through
  // std::to_string, and overload resolution picks this non-template version for std::string.
  static std::string text(const std::string& s) { return s; }
  template <class T>
  static std::string text(const T& v) {
    return std::to_string(v);
  }
  // Builds the line with a comma fold over the arguments. For example, raise("health", 3, 40, 30)
  // logs "health(3,40,30)" and then returns answer("health"), or false if answer is unset.
  template <class... Args>
  bool raise(const char* event, const Args&... args) {
    std::string line = std::string(event) + "(";
    bool first = true;
    ((line += (first ? "" : ","), line += text(args), first = false), ...);
    log.push_back(line + ")");
    return answer ? answer(event) : false;
  }
};

// Streamer world whose events go to play and whose registry holds every client packet handler the
// play tests need.
class PlayWorld : public StreamerWorld {
 protected:
  void SetUp() override {
    StreamerWorld::SetUp();
    setWorldEvents(&play);
    // Clearing first means each test starts from exactly the four items and one NPC added below,
    // whatever an earlier test left behind.
    DaedalusRegistry::clear();
    addItem("ITMW_SWORD", 10);
    addItem("ITAR_ARMOR", 11);
    addItem("ITRU_FIREBOLT", 12);
    addItem("ITFO_APPLE", 1234);
    jvx::DaedalusNPC orc;
    orc.name = "ORC";
    orc.index = 50;
    DaedalusRegistry::addNpc(orc);
    registerChatHandlers(registry);
    registerItemGroundHandlers(registry);
    registerCharacterHitHandler(registry);
    registerPlayerHandlers(registry);
    registerScriptPacketHandler(registry);
  }

  void TearDown() override {
    // Emptying the registry again keeps these entries from reaching tests that do not use this
    // fixture.
    DaedalusRegistry::clear();
    StreamerWorld::TearDown();
  }

  static void addItem(const std::string& name, int32_t index) {
    jvx::DaedalusItem i;
    i.name = name;
    i.index = index;
    DaedalusRegistry::addItem(i);
  }
  // Returns the registry's own entry, so pointer comparisons against what handlers store or send
  // are meaningful.
  static jvx::DaedalusItem* itemAt(int32_t index) { return DaedalusRegistry::findItemByIndex(index); }

  // Dispatches whole packet bytes as the network's step does.
  bool receive(uint16_t slot, const packettest::Bytes& bytes) {
    // The first byte is the packet id and goes to dispatch. The 8-bit read offset starts the
    // handler past it, and bytes.at(0) throws if bytes is empty.
    NetStream s(bytes.data(), bytes.size(), true);
    s.setReadOffset(8);
    return registry.dispatch(bytes.at(0), s, nettest::slotAddress(slot));
  }
  template <packets::PacketRecord R>
  bool receive(uint16_t slot, const R& record) {
    return receive(slot, packettest::encode(record));
  }

  // The whole packets sent to one slot whose first byte is `id`.
  static std::vector<packettest::Bytes> packetsTo(const std::vector<nettest::Sent>& sent, uint16_t slot,
                                                  uint8_t id) {
    // Keeps the sends in order and skips empty payloads before looking at the first byte.
    std::vector<packettest::Bytes> out;
    for (const auto& s : sent)
      if (s.to.systemIndex == slot && !s.bytes.empty() && s.bytes[0] == id) out.push_back(s.bytes);
    return out;
  }

  PacketHandlerRegistry registry;
  PlayEvents play;
};

}  // namespace worldtest
